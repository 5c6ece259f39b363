/*
 * Finds the first child of type T under root that is visible relative to root and whose label,
 * button or elided-label text equals the given text exactly; widgets of other kinds never match.
 */
#pragma once

#include "views/elided_label.hpp"

#include <QAbstractButton>
#include <QLabel>
#include <QWidget>

namespace tirko::testing::ui {

namespace detail {
inline std::optional<QString> widgetText(QWidget* w) {
    if (auto* label = qobject_cast<QLabel*>(w))
        return label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(w))
        return button->text();
    if (auto* elided = qobject_cast<ElidedLabel*>(w))
        return elided->text();
    return std::nullopt;
}
}  // namespace detail

template <class T>
T* findByText(QWidget* root, const QString& text) {
    if (!root)
        return nullptr;
    for (T* candidate : root->findChildren<T*>()) {
        // Visibility is judged relative to root, so a root that is not yet shown still lets its
        // children match, while a child hidden inside root is skipped.
        if (!candidate->isVisibleTo(root))
            continue;
        auto t = detail::widgetText(candidate);
        if (t && *t == text)
            return candidate;
    }
    return nullptr;
}

}  // namespace tirko::testing::ui
