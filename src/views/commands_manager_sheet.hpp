#pragma once

// The sheet in which the user lists, adds, edits and deletes the saved commands of one profile. It
// edits a draft (CommandsManagerModel); Save writes the whole draft back through the connection
// manager, Cancel and Escape throw it away. The draft is loaded again each time the sheet shows.

// The standard library's concepts are more than the meta-object compiler reads.
#ifndef Q_MOC_RUN
#include "support/uuid.hpp"
#include "views/commands_manager_model.hpp"
#endif

#include "views/sheet.hpp"

#include <functional>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace tirko {

class ElidedLabel;
class VPNManager;

class CommandsManagerSheet : public Sheet {
    Q_OBJECT

public:
    static constexpr int width = 540;
    static constexpr int height = 480;

    CommandsManagerSheet(VPNManager& vpn, UUID profileID, QWidget* over);

    const CommandsManagerModel& model() const { return model_; }

    QLabel* profileNameLabel() const { return name_; }
    QWidget* emptyState() const { return empty_; }
    QScrollArea* list() const { return list_; }
    // Row i's two texts and buttons; null past the end.
    QLabel* rowTitle(int i) const;
    ElidedLabel* rowDetail(int i) const;
    QToolButton* rowEditButton(int i) const;
    QToolButton* rowDeleteButton(int i) const;
    QWidget* editor() const { return editor_; }
    QLineEdit* nameField() const { return nameField_; }
    QLineEdit* hostField() const { return hostField_; }
    QLineEdit* portField() const { return portField_; }
    QLineEdit* commandField() const { return commandField_; }
    QPushButton* addButton() const { return add_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* saveButton() const { return save_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    struct Row {
        QWidget* box;
        QLabel* icon;
        QLabel* title;
        ElidedLabel* detail;
        QToolButton* edit;
        QToolButton* remove;
    };

    void rebuild();
    void refreshRow(std::size_t i);
    void refreshSave();
    void refreshHeader();
    void editCommand(const std::function<void(ScriptedCommand&)>& edit);
    void save();

    VPNManager& vpn_;
    CommandsManagerModel model_;
    QLabel* name_ = nullptr;
    QWidget* empty_ = nullptr;
    QScrollArea* list_ = nullptr;
    QVBoxLayout* rowsColumn_ = nullptr;
    std::vector<Row> rows_;
    QWidget* editorDivider_ = nullptr;
    QWidget* editor_ = nullptr;
    QLineEdit* nameField_ = nullptr;
    QLineEdit* hostField_ = nullptr;
    QLineEdit* portField_ = nullptr;
    QLineEdit* commandField_ = nullptr;
    QPushButton* add_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* save_ = nullptr;
};

}  // namespace tirko
