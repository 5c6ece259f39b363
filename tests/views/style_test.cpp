/*
 * Checks the style helpers. Number formatting is tested under a German locale: LocaleGuard swaps
 * both the C++ global locale and Qt's default locale for one test's scope and puts them back on
 * destruction. The text style table is checked so that pixel sizes descend along the hierarchy.
 * The semantic colour table is checked for distinct light and dark values, readable contrast and
 * fading alpha. The last test covers choosing an appearance from a palette's window colour and
 * clamping opacity.
 */
#include "views/style.hpp"

#include <QLocale>
#include <QPalette>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <locale>

namespace tirko {
namespace {

// Decimal comma and dot grouping, as a German desktop would have it.
struct CommaPunct : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // Grouping "\3" means groups of three digits, so under this facet 1234567 would print as
    // 1.234.567 if a formatter honoured the locale.
    std::string do_grouping() const override { return "\3"; }
};

// The members save the current locales before the constructor body replaces them, and the
// destructor restores both when the test returns. This keeps later tests on the original locales.
class LocaleGuard {
public:
    LocaleGuard() : savedStd_(std::locale()), savedQt_(QLocale()) {
        // The locale takes ownership of the facet created with new.
        std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    }
    ~LocaleGuard() {
        std::locale::global(savedStd_);
        QLocale::setDefault(savedQt_);
    }

private:
    std::locale savedStd_;
    QLocale savedQt_;
};

TEST(NumberText, CountsAndDecimalsIgnoreTheLocale) {
    LocaleGuard german;
    EXPECT_EQ(formatDecimal(0), "0");
    EXPECT_EQ(formatDecimal(1234567), "1234567");
    EXPECT_EQ(formatDecimal(-42), "-42");
    // The most negative int64 has a magnitude one larger than the maximum, so this row checks the
    // full-width edge case.
    EXPECT_EQ(formatDecimal(std::numeric_limits<int64_t>::min()), "-9223372036854775808");

    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0.0, "0.0"},       {1.0, "1.0"},       {1234.56, "1234.6"}, {0.04, "0.0"},
        {0.96, "1.0"},      {-2.0, "-2.0"},     {-0.04, "-0.0"},     {1048576.0 / 1024, "1024.0"},
        {1e15, "1000000000000000.0"},
    };
    // formatFixed1 rounds to one decimal place: 1234.56 gives 1234.6 and 0.96 gives 1.0. A tiny
    // negative value keeps its sign, so -0.04 gives "-0.0".
    for (const auto& c : cases)
        EXPECT_EQ(formatFixed1(c.value), c.text) << c.value;
    // The largest double still fits.
    EXPECT_EQ(formatFixed1(std::numeric_limits<double>::max()).size(), 311u);
}

TEST(TextStyles, SizesFollowTheHierarchy) {
    const TextStyle order[] = {TextStyle::largeTitle, TextStyle::title,    TextStyle::title2,
                               TextStyle::title3,     TextStyle::body,     TextStyle::callout,
                               TextStyle::footnote,   TextStyle::caption2};
    // The loop starts at 1 so each style is compared with the one before it, and each must be
    // strictly larger than the next.
    for (size_t i = 1; i < std::size(order); ++i)
        EXPECT_GT(Style::metrics(order[i - 1]).pixelSize, Style::metrics(order[i]).pixelSize) << i;
    // Headline matches body in size and differs only by its semibold weight.
    EXPECT_EQ(Style::metrics(TextStyle::headline).pixelSize, Style::metrics(TextStyle::body).pixelSize);
    EXPECT_EQ(Style::metrics(TextStyle::headline).weight, FontWeight::semibold);
    EXPECT_GE(Style::metrics(TextStyle::caption).pixelSize, Style::metrics(TextStyle::caption2).pixelSize);
}

TEST(SemanticColors, EachHasItsOwnLightAndDarkValue) {
    const SemanticColor all[] = {SemanticColor::primary,          SemanticColor::secondary,
                                 SemanticColor::tertiary,         SemanticColor::red,
                                 SemanticColor::orange,           SemanticColor::yellow,
                                 SemanticColor::green,            SemanticColor::blue,
                                 SemanticColor::separator,        SemanticColor::windowBackground,
                                 SemanticColor::controlBackground, SemanticColor::headerBackground};
    // int(c) prints the enum value on failure, since the enum has no stream operator here.
    for (SemanticColor c : all)
        EXPECT_NE(Style::color(c, Appearance::light), Style::color(c, Appearance::dark)) << int(c);
    // Text stays readable on its window in both appearances.
    for (Appearance a : {Appearance::light, Appearance::dark}) {
        const int text = Style::color(SemanticColor::primary, a).lightness();
        const int window = Style::color(SemanticColor::windowBackground, a).lightness();
        // QColor lightness runs from 0 to 255, so a gap over 128 means text and window sit on
        // opposite halves of the range.
        EXPECT_GT(std::abs(text - window), 128) << int(a);
    }
    // Secondary and tertiary are primary, fainter.
    for (Appearance a : {Appearance::light, Appearance::dark}) {
        // Alpha must fall strictly from primary to secondary to tertiary in each appearance.
        EXPECT_GT(Style::color(SemanticColor::primary, a).alpha(), Style::color(SemanticColor::secondary, a).alpha());
        EXPECT_GT(Style::color(SemanticColor::secondary, a).alpha(), Style::color(SemanticColor::tertiary, a).alpha());
    }
}

TEST(SemanticColors, AppearanceFollowsThePalettesWindow) {
    QPalette light;
    light.setColor(QPalette::Window, QColor(240, 240, 240));
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(40, 40, 40));
    // Window lightness 240 and 40 fall on either side of the midpoint, which picks light and dark
    // respectively.
    EXPECT_EQ(Style::appearance(light), Appearance::light);
    EXPECT_EQ(Style::appearance(dark), Appearance::dark);
    // Half of 255 is 127.5 and the expected result is 128. Opacities outside 0 to 1 clamp, so 2.0
    // gives 255 and -1.0 gives 0.
    EXPECT_EQ(withOpacity(QColor(255, 0, 0), 0.5).alpha(), 128);
    EXPECT_EQ(withOpacity(QColor(255, 0, 0, 128), 2.0).alpha(), 255);
    EXPECT_EQ(withOpacity(QColor(255, 0, 0), -1.0).alpha(), 0);
}

}  // namespace
}  // namespace tirko
