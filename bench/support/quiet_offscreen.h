#pragma once
// For the benchmarks that draw screens on the offscreen platform.

#include <QString>
#include <QtGlobal>

#include <cstdio>

namespace tavrik::bench {

// The offscreen platform says on every size-hint change that it has no window manager to tell; this
// keeps that line out of a benchmark's report and passes every other message on.
inline void quietOffscreen() {
    static QtMessageHandler previous = nullptr;
    previous =
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
            if (text.contains(QLatin1String("propagateSizeHints"))) return;
            if (previous != nullptr)
                previous(type, context, text);
            else
                std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, text)));
        });
}

} // namespace tavrik::bench
