// json.h: the little JSON lxq writes: strings escaped as JSON requires
// (quote, backslash, control characters as \uXXXX; bytes that are not
// valid UTF-8 are written as \u00XX of their byte value, so the output is
// always valid JSON), and numbers as the caller formats them.
#pragma once
#include <string>
#include <string_view>

void json_put_string(std::string* out, std::string_view s);
// "key": (with a comma in front unless first)
void json_put_key(std::string* out, std::string_view key, bool first);
