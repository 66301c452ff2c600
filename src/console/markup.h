// The console's markup: fixed templates with inline style tags such as
// "[bold]...[/bold]", the values put into them shown literally and escaped
// for display, and the widths of texts in terminal columns.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace markup {

// Renders `tmpl`, in which each "{}" takes the next of `values` (escaped,
// never read as markup); styles are written only when `styled`.
std::string render(std::string_view tmpl, std::initializer_list<std::string_view> values, bool styled);
// `text` in the style named by `words` ("bold red"), when `styled`; no
// style for words that do not name one.
std::string paint(std::string_view text, std::string_view words, bool styled);
// The columns `s` takes in a terminal.
int display_width(std::string_view s);
// The longest start of `s` that fits in `columns` terminal columns, with
// an ellipsis in place of what is cut.
std::string fit_to_columns(std::string_view s, int columns);

}  // namespace markup
