// The host's application queries, loaded on demand.
import { invoke } from "./index-CYV2lLWz.js";

export function getVersion() {
  return invoke("plugin:app|version");
}

export function getName() {
  return invoke("plugin:app|name");
}

export function getIdentifier() {
  return invoke("plugin:app|identifier");
}
