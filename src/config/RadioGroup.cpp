/*
 * Lays the radio buttons out in a grid that is filled column by column. Each button's id in the
 * QButtonGroup equals its item index. The group's toggle signal is turned into one Click for each
 * newly checked button.
 */
#include "config/RadioGroup.h"

#include <QButtonGroup>
#include <QGridLayout>
#include <QRadioButton>

TRadioGroup::TRadioGroup(const QString& Caption, const QStringList& Items, int Columns, QWidget* Parent)
    : QGroupBox(Caption, Parent), group(new QButtonGroup(this)) {
    if (Columns < 1)
        Columns = 1;
    auto* grid = new QGridLayout(this);
    // The row count is the item count divided by the columns, rounded up. For 5 items in 2 columns
    // that gives 3 rows: item i goes to row i%3 and column i/3, so items 0 to 2 fill the first
    // column and items 3 and 4 the second.
    const int rows = (static_cast<int>(Items.size()) + Columns - 1) / Columns;
    for (int i = 0; i < Items.size(); ++i) {
        auto* b = new QRadioButton(Items[i], this);
        group->addButton(b, i);
        buttons.push_back(b);
        grid->addWidget(b, rows > 0 ? i % rows : 0, rows > 0 ? i / rows : 0);
    }
    // idToggled fires for both the released and the newly checked button; keeping only checked
    // gives one Click per change.
    connect(group, &QButtonGroup::idToggled, this, [this](int, bool checked) {
        if (checked)
            emit Click();
    });
}

int TRadioGroup::ItemIndex() const {
    return group->checkedId();
}

void TRadioGroup::SetItemIndex(int Index) {
    if (buttons.empty())
        return;
    if (Index >= Count())
        Index = Count() - 1;
    if (Index < 0) {
        // An exclusive group keeps one button checked; let go of it to show none.
        group->setExclusive(false);
        for (QRadioButton* b : buttons)
            b->setChecked(false);
        group->setExclusive(true);
        return;
    }
    // Choosing the item that is already selected toggles nothing, so no Click is emitted.
    buttons[static_cast<std::size_t>(Index)]->setChecked(true);
}

QRadioButton* TRadioGroup::Button(int Index) const {
    if (Index < 0 || Index >= Count())
        return nullptr;
    return buttons[static_cast<std::size_t>(Index)];
}

QString TRadioGroup::SelectedText() const {
    QRadioButton* b = Button(ItemIndex());
    return b ? b->text() : QString();
}
