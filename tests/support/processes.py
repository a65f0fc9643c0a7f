"""What the test harnesses share for the processes and ports they start: every wait has a time-out
and every process group is ended by its id, so a fault shows up as a failure, never as a hang."""
import json
import os
import select
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request


# Xvfb has no GPU, so the engine's GL painting runs on Mesa's software rasteriser, whose painting
# threads now and then crash the web process (segfaults in swrast_dri.so). The engine paints on
# the CPU instead, as it does where there is no GL.
ENGINE_ENV = {"WEBKIT_SKIA_ENABLE_CPU_RENDERING": "1"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


def end_group(proc, timeout=10):
    """Ends a process group started here, politely first."""
    if proc is None or proc.poll() is not None:
        return
    try:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(timeout)
    except (ProcessLookupError, subprocess.TimeoutExpired):
        try:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(timeout)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            pass


def start_xvfb(log):
    """Starts an X server of its own; returns the process and the DISPLAY value. It never resets:
    a server resets when its last client leaves, and a program connecting meanwhile (e.g. just as
    a window search ends) is refused and cannot open its display."""
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_fd), "-noreset", "-screen", "0", "1280x1024x24",
         "-nolisten", "tcp"],
        pass_fds=(write_fd,), stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    os.close(write_fd)
    with os.fdopen(read_fd) as f:
        ready, _, _ = select.select([f], [], [], 20)
        if not ready:
            end_group(xvfb)
            raise AssertionError("Xvfb did not start")
        return xvfb, ":" + f.readline().strip()


def webdriver_request(port, method, path, body=None, timeout=30):
    """One WebDriver call; the reply's JSON, also for an error status."""
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=data,
                                 method=method, headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as f:
            return json.load(f)
    except urllib.error.HTTPError as e:
        return json.load(e)


def start_webdriver(env, log, args=()):
    """Starts WebKitWebDriver and waits until it answers; returns the process and its port."""
    port = free_port()
    driver = subprocess.Popen(["WebKitWebDriver", "--port=%d" % port, *args], env=env, stdout=log,
                              stderr=subprocess.STDOUT, start_new_session=True)

    def answers():
        try:
            webdriver_request(port, "GET", "/status", timeout=1)
            return True
        except (OSError, urllib.error.URLError):
            return False

    wait_until(answers, 20, "WebKitWebDriver")
    return driver, port
