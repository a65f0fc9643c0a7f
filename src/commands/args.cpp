/*
 * Reads typed values out of a command's JSON argument object. find_arg looks a key up, and each
 * reader refuses a missing key or a value of the wrong JSON type with a text built by
 * argument_error. The two list readers share read_list, which checks every element with a
 * predicate before converting it. Nothing is coerced: a string "1" is not an id, and 1 is not a
 * flag.
 */
#include "commands/args.h"

namespace bw {
namespace {

// The reason text that every reader here gives when the key is absent, including when `args` is
// not an object at all.
constexpr const char* kMissing = "missing required key";

// An unsigned JSON number passes at once; a signed integer passes only when it is 0 or more, so -1
// is refused. Fractions are neither kind, so 2.5 is refused too.
bool is_id(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return true;
  return v.is_number_integer() && v.get<std::int64_t>() >= 0;
}

// A list whose every element passes `accepts`; one bad element refuses the whole list.
template <class T>
Result<std::vector<T>> read_list(const nlohmann::json& args, std::string_view command,
                                 std::string_view key, std::string_view expected,
                                 bool (*accepts)(const nlohmann::json&)) {
  const nlohmann::json* v = find_arg(args, key);
  if (v == nullptr) return fail(argument_error(command, key, kMissing));
  if (!v->is_array()) return fail(argument_error(command, key, expected));
  std::vector<T> list;
  list.reserve(v->size());
  for (const nlohmann::json& element : *v) {
    // The element is checked before get<T> runs, so get never meets a value of the wrong type; [1,
    // "x"] fails on "x" and no partial list comes back.
    if (!accepts(element)) return fail(argument_error(command, key, expected));
    list.push_back(element.get<T>());
  }
  return list;
}

}  // namespace

const nlohmann::json* find_arg(const nlohmann::json& args, std::string_view key) {
  // A null or array `args` reads as a missing key, so callers report "missing required key" rather
  // than a separate error.
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  // The pointer aims into `args` itself and is good only while that object lives unchanged.
  return it == args.end() ? nullptr : &*it;
}

std::string argument_error(std::string_view command, std::string_view key,
                           std::string_view reason) {
  std::string text = "invalid argument `";
  text += key;
  text += "` of command `";
  text += command;
  text += "`: ";
  text += reason;
  return text;
}

Result<bool> read_flag(const nlohmann::json& args, std::string_view command, std::string_view key) {
  const nlohmann::json* v = find_arg(args, key);
  if (v == nullptr) return fail(argument_error(command, key, kMissing));
  // Only a JSON boolean passes: 0, 1 and "true" are refused.
  if (!v->is_boolean()) return fail(argument_error(command, key, "expected true or false"));
  return v->get<bool>();
}

Result<std::string> read_text(const nlohmann::json& args, std::string_view command,
                              std::string_view key) {
  const nlohmann::json* v = find_arg(args, key);
  if (v == nullptr) return fail(argument_error(command, key, kMissing));
  if (!v->is_string()) return fail(argument_error(command, key, "expected a string"));
  return v->get<std::string>();
}

Result<std::vector<std::uint64_t>> read_ids(const nlohmann::json& args, std::string_view command,
                                            std::string_view key) {
  return read_list<std::uint64_t>(args, command, key,
                                  "expected a list of whole numbers of 0 or more", &is_id);
}

Result<std::vector<std::string>> read_texts(const nlohmann::json& args, std::string_view command,
                                            std::string_view key) {
  return read_list<std::string>(args, command, key, "expected a list of strings",
                                [](const nlohmann::json& v) { return v.is_string(); });
}

}  // namespace bw
