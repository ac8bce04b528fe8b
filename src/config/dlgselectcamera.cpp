/*
 * Fills a flat single-column check list with camera names and reads the ticked ones back. Fill
 * clears and rebuilds the rows, ticking each name found in Chosen. CheckedNames walks the rows in
 * list order and turns each ticked row's text back into a string with DlgBytes, from the text Fill
 * set with DlgText. Only the check state counts; the row selection plays no part in the result.
 */
#include "config/dlgselectcamera.h"

#include "config/DialogPrompts.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

TfrmSelectCamera::TfrmSelectCamera(QWidget* Parent) : QDialog(Parent) {
    setObjectName(QStringLiteral("frmSelectCamera"));
    setWindowTitle(QStringLiteral("Select cameras"));

    ListView1 = new QTreeWidget(this);
    ListView1->setObjectName(QStringLiteral("ListView1"));
    // The single column's header label is hidden and the root is undecorated, so the list reads as
    // a flat list.
    ListView1->setColumnCount(1);
    ListView1->setHeaderLabels({QStringLiteral("Camera Name")});
    ListView1->setHeaderHidden(true);
    ListView1->setRootIsDecorated(false);
    // Selecting a row does not tick it; CheckedNames reads check states only.
    ListView1->setSelectionMode(QAbstractItemView::SingleSelection);

    Button1 = new QPushButton(QStringLiteral("OK"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setDefault(true);
    Button2 = new QPushButton(QStringLiteral("Cancel"), this);
    Button2->setObjectName(QStringLiteral("Button2"));
    connect(Button1, &QPushButton::clicked, this, &QDialog::accept);
    connect(Button2, &QPushButton::clicked, this, &QDialog::reject);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(Button1);
    buttons->addWidget(Button2);
    auto* top = new QVBoxLayout(this);
    top->addWidget(ListView1);
    top->addLayout(buttons);
}

void TfrmSelectCamera::Fill(const std::vector<std::string>& Names, const std::vector<std::string>& Chosen) {
    // Clearing deletes the previous rows, so Fill may be called more than once on the same dialog.
    ListView1->clear();
    for (const std::string& name : Names) {
        // A name that appears twice in Names gets two rows, both ticked when it is in Chosen, and
        // CheckedNames then returns it twice.
        if (name.empty())
            continue;
        auto* row = new QTreeWidgetItem(ListView1);
        // Item texts are never read as markup.
        row->setText(0, DlgText(name));
        // ItemIsUserCheckable lets the user toggle the box; the text itself cannot be edited.
        row->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        // An exact, case-sensitive byte match against the original string, not against the shown
        // text.
        bool chosen = std::find(Chosen.begin(), Chosen.end(), name) != Chosen.end();
        row->setCheckState(0, chosen ? Qt::Checked : Qt::Unchecked);
    }
}

std::vector<std::string> TfrmSelectCamera::CheckedNames() const {
    std::vector<std::string> names;
    for (int i = 0; i < ListView1->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = ListView1->topLevelItem(i);
        if (row->checkState(0) == Qt::Checked)
            names.push_back(DlgBytes(row->text(0)));
    }
    return names;
}
