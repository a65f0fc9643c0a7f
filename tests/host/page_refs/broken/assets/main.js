import { x } from "./lib.js";
export const y = () => import("./later.js");
fetch("/NOTICES.txt");
const u = mailbox_url("/not/a/file");
