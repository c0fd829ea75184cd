#pragma once
// The printed slips of stock documents, laid out as text lines for a printer line of a given width:
// the waste and return slip (printed in two copies, each with a signature block) and the request slip
// (one copy, with the batch, shelf-life and storage texts). A line that is exactly "---" is printed as
// the device's separator line. Lengths are counted in characters (UTF-8 code points).
//
// The device cuts every text line at its width (36 characters classic, 42 MX), so every line is laid out
// to fit it: a heading or a pair that does not fit goes on over more lines, never past the width.

#include "base/models.h"

#include <string>
#include <string_view>
#include <vector>

namespace tavrik {

// The texts printed under every request slip, in this order.
extern const std::vector<std::string> kRequestFooterTexts;

// The number of characters of a UTF-8 text.
std::size_t textLength(std::string_view s);

// Left and right on one line of width w, the right text flush right; when they do not fit with at least
// one space between them, they are joined by one space (and the line is wider than w).
std::string _pad(std::string_view left, std::string_view right, int w);

// The text broken at single spaces into lines of at most w characters; a word longer than w stands alone
// on its line, uncut.
std::vector<std::string> _wrap(std::string_view text, int w);

// The waste slip ("Б Р А К") or, for DocKind::returned, the return slip ("В Р Ъ Щ А Н Е") of one copy:
// number, day (yyyy-MM-dd), the lines in the given order with their quantities in the item's own
// decimals, and the issuing cashier's full name. A heading too long for the width takes the plain title
// ("ВРЪЩАНЕ"), then puts the number and the date on lines of their own: the date is never cut.
std::vector<std::string> wastePrint(DocKind kind, std::string_view number, std::string_view day,
                                    const std::vector<DocLine>& lines, std::string_view issuer, int w);

// The request slip: number, delivery run and the lines with their unit prices and line totals. A pair
// that does not fit the width puts its right text on the next line, flush right.
std::vector<std::string> requestPrint(std::string_view number, std::int64_t run,
                                      const std::vector<DocLine>& lines, int w);

} // namespace tavrik
