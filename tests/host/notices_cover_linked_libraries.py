#!/usr/bin/env python3
"""Every shared library the program links comes from a package that the notices list names.

  notices_cover_linked_libraries.py <program> <component list> <notices text>
"""
import subprocess
import sys


def needed_libraries(program):
    out = subprocess.run(["readelf", "-d", program], check=True, capture_output=True,
                         text=True).stdout
    return [line.split("[", 1)[1].split("]", 1)[0] for line in out.splitlines()
            if "(NEEDED)" in line]


def package_of(library):
    out = subprocess.run(["dpkg", "-S", "*/" + library], capture_output=True, text=True).stdout
    return out.split(":", 1)[0].strip() if out else None


def main():
    program, listing, notices = sys.argv[1:4]
    listed = {}
    with open(listing, encoding="utf-8") as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                name, _, package = (field.strip() for field in line.split("|"))
                listed[package] = name
    with open(notices, encoding="utf-8") as f:
        text = f.read()
    faults = []
    for library in needed_libraries(program):
        package = package_of(library)
        if package not in listed:
            faults.append("%s (package %s) is linked but not in %s" % (library, package, listing))
    for package, name in listed.items():
        if "======== %s (%s) ========" % (name, package) not in text:
            faults.append("the notices lack the section of %s" % name)
    for fault in faults:
        print(fault)
    print("notices: %d components, %d faults" % (len(listed), len(faults)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
