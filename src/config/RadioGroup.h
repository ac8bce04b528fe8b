#pragma once
// A titled group of radio buttons, one per item, with one selected item or none. Selecting an item,
// by the user or through SetItemIndex, emits Click once the new item is selected, so that whatever
// follows a group's value (visibility, examples) also follows values put into it.
#include <QGroupBox>
#include <QStringList>
#include <vector>

class QButtonGroup;
class QRadioButton;

class TRadioGroup : public QGroupBox {
    Q_OBJECT
public:
    TRadioGroup(const QString& Caption, const QStringList& Items, int Columns = 1, QWidget* Parent = nullptr);

    // -1 when none is selected.
    int ItemIndex() const;
    // Below 0 selects none; past the end selects the last item.
    void SetItemIndex(int Index);
    int Count() const { return static_cast<int>(buttons.size()); }
    QRadioButton* Button(int Index) const;
    // The selected item's caption; "" when none.
    QString SelectedText() const;

signals:
    void Click();

private:
    QButtonGroup* group;
    std::vector<QRadioButton*> buttons;
};
