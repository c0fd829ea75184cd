/*
 * Converts through UTF-8 std::string, the form inBulgarian takes and returns.
 */
#include "ui/error_text.h"

#include "base/sys_error.h"

namespace tavrik::ui {

QString errorText(const QString& text) {
    return QString::fromStdString(inBulgarian(text.toStdString()));
}

} // namespace tavrik::ui
