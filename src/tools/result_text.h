// Texts from Outline as the tools put them into their Markdown answers. A
// title, name, description, id or address is one field of one list line: a
// line break inside it would end that line and let whoever wrote the text in
// Outline add lines of their own (a forged search hit, a heading). A search
// context is several lines by nature and stays so, indented under its hit.
#pragma once

#include <string>
#include <string_view>

namespace quillory {

// Appends text with each line break as one blank. Line breaks are CR, LF,
// VT, FF, NEL (U+0085), LS (U+2028) and PS (U+2029); a CR followed by an LF
// is one break. Every other byte is appended as it is.
void appendOneLine(std::string& out, std::string_view text);

// Appends text with indent after each of its line breaks (the same breaks as
// above, kept as they are), so that every line after the first is indented
// as the caller indents the first one.
void appendIndented(std::string& out, std::string_view text, std::string_view indent);

}  // namespace quillory
