/*
 * Checks that ElidedLabel shortens its text to fit a 120-pixel width and places the ellipsis
 * according to the elide mode, while text() still returns the full name. It also checks that
 * widening the label to its size hint shows the whole text again.
 */
#include "views/elided_label.hpp"

#include "kit/ui/ui_world.hpp"

#include <QFontMetrics>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace tirko {
namespace {

using testing::ui::UiWorld;

TEST(UiElidedLabel, ShortensToItsWidthAndKeepsTheWholeText) {
    UiWorld world;
    const QString name = QStringLiteral("corporate-client-certificate-2026-renewed.p12");
    // Each mode names which end of the text survives: right elision keeps the start "corp", left
    // keeps the end ".p12", and middle keeps both.
    const struct {
        Qt::TextElideMode mode;
        bool keepsStart;
        bool keepsEnd;
    } cases[] = {{Qt::ElideRight, true, false}, {Qt::ElideMiddle, true, true}, {Qt::ElideLeft, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.mode));
        // A fresh host is mounted for each mode, so no geometry carries over from the previous
        // case.
        auto* host = world.mount(new QWidget, QSize(120, 30));
        auto* label = new ElidedLabel(name, c.mode, host);
        label->setGeometry(0, 0, 120, 20);
        label->show();
        UiWorld::settle();

        const QString shown = label->displayedText();
        EXPECT_EQ(label->text(), name);
        EXPECT_TRUE(shown.contains(QStringLiteral("…"))) << shown.toStdString();
        EXPECT_LE(label->fontMetrics().horizontalAdvance(shown), 120);
        EXPECT_EQ(shown.startsWith(QStringLiteral("corp")), c.keepsStart) << shown.toStdString();
        EXPECT_EQ(shown.endsWith(QStringLiteral(".p12")), c.keepsEnd) << shown.toStdString();

        // Wide enough again: the whole text; its size hint asks for that width.
        label->resize(label->sizeHint().width(), 20);
        EXPECT_EQ(label->displayedText(), name);
        EXPECT_LT(label->minimumSizeHint().width(), 40);
    }
}

}  // namespace
}  // namespace tirko
