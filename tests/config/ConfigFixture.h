#pragma once
// What the configuration form's tests share: a private root with a seeded store, the form shown
// offscreen, its message boxes answered by the test, a stand-in systemctl, and QTest helpers that
// work the form's controls as a technician would.
#include "../service/FakeSystemctl.h"
#include "EnvGuard.h"
#include "PumpUntil.h"
#include "TestPort.h"
#include "TestRoot.h"
#include "config/DialogPrompts.h"
#include "config/RadioGroup.h"
#include "config/kiovahubconfigmain.h"
#include "fetch/FetchThread.h"
#include "support/Locations.h"
#include "support/SettingsStore.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTcpServer>
#include <QTest>
#include <QThread>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Answers the form's boxes: records every text, and answers questions through Answer (No by default).
class PromptLog {
public:
    PromptLog() {
        TDialogPrompts& p = DialogPrompts();
        p.Show = [this](QWidget*, const QString&, const QString& text, TPromptIcon icon) {
            (icon == TPromptIcon::Error ? errors : shown).push_back(text.toStdString());
            order.push_back(text.toStdString());
        };
        p.AskYesNo = [this](QWidget*, const QString&, const QString& text) {
            asked.push_back(text.toStdString());
            order.push_back(text.toStdString());
            return Answer ? Answer(text.toStdString()) : false;
        };
        p.InputQuery = [](QWidget*, const QString&, const QString&, QString&) { return false; };
        p.BrowseFolder = [](QWidget*, const QString&, const QString&) { return QString(); };
    }
    ~PromptLog() { DialogPrompts() = DefaultDialogPrompts(); }

    std::function<bool(const std::string&)> Answer;
    std::vector<std::string> shown;  // message boxes
    std::vector<std::string> errors; // error boxes
    std::vector<std::string> asked;  // questions
    std::vector<std::string> order;  // all of them, in order
};

// Whether a control shows on its tab: it and every parent up to its tab page are not hidden.
// The tab pages themselves are left out: only the current one shows.
inline bool Shown(const QWidget* w, const TfrmKiovaConfig& form) {
    for (const QWidget* p = w; p && p != &form; p = p->parentWidget()) {
        if (p == form.tsEncoders || p == form.tsSnapora || p == form.tsCoin || p == form.tsDatabase ||
            p == form.tsAlerts)
            return true;
        if (p->isHidden())
            return false;
    }
    return true;
}

// Replaces an edit's text by typing, as a technician does: select all, then type.
inline void TypeInto(QLineEdit* edit, const QString& text) {
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    if (text.isEmpty())
        QTest::keyClick(edit, Qt::Key_Delete);
    else
        QTest::keyClicks(edit, text);
}

// Picks an item of a drop-down list with the keyboard; false when the list has no such item.
inline bool Choose(QComboBox* box, const QString& text) {
    const int target = box->findText(text, Qt::MatchExactly);
    if (target < 0)
        return false;
    for (int guard = 0; box->currentIndex() != target && guard < box->count() + 2; ++guard)
        QTest::keyClick(box, box->currentIndex() < target ? Qt::Key_Down : Qt::Key_Up);
    return box->currentIndex() == target;
}

// Clicks a button where a technician would: a check box or radio button on its indicator (a wide
// one does not take clicks past its caption).
inline void Click(QAbstractButton* b) {
    QPoint at = b->rect().center();
    if (qobject_cast<QCheckBox*>(b) || qobject_cast<QRadioButton*>(b))
        at = QPoint(std::min(8, b->width() / 2), b->height() / 2);
    QTest::mouseClick(b, Qt::LeftButton, {}, at);
}

// Clicks a row of the device list.
inline void ClickRow(QListWidget* list, int row) {
    QListWidgetItem* item = list->item(row);
    ASSERT_NE(item, nullptr);
    list->scrollToItem(item);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(item).center());
}

// One test's machine: a private root, a stand-in systemctl that knows no service, the drivers of the
// simulators (card-encoder instances "Lane1" and "Lane2", capture drivers "Lobby camera" and "Door
// camera"), the camera-server port closed, and the form's boxes answered.
class ConfigTest : public ::testing::Test {
protected:
    ConfigTest()
        : drivers("KIOVAHUB_DRIVERS", SimDir()),
          mcpScenario("KIOVAHUB_MCPAPI_SCENARIO", root.at("/mcpapi.txt")),
          vfwScenario("KIOVAHUB_VFWSIM_SCENARIO", root.at("/vfwsim.txt")) {
        root.write("/mcpapi.txt", "instances=Lane1,Lane2\n");
        root.write("/vfwsim.txt", "driver=Lobby camera\ndriver=Door camera\n");
        fake.answer("LoadState", "not-found\n");
        closedPort = noCameraServer.text();
        store = std::make_unique<TSettingsStore>();
        store->Open(Locations::SettingsDb());
        // The camera-name request of the first activation goes nowhere.
        store->WriteString("Settings", "SnaporaAddr", "127.0.0.1");
        store->WriteString("Settings", "SnaporaPort", closedPort);
    }
    ~ConfigTest() override {
        form.reset();
        TFetchThread::WaitForAll(35000);
    }

    // The store as it is in the file now, read through a fresh object.
    std::string Read(const std::string& section, const std::string& ident,
                     const std::string& def = "<absent>") {
        TSettingsStore s;
        s.Open(Locations::SettingsDb());
        return s.ValueExists(section, ident) ? s.ReadString(section, ident, "") : def;
    }

    // Every row of the store, section/ident -> value, as it reads.
    std::map<std::string, std::string> Dump() {
        TSettingsStore s;
        s.Open(Locations::SettingsDb());
        std::map<std::string, std::string> all;
        for (const std::string& section : s.ReadSections())
            for (const std::string& ident : s.ReadSection(section))
                all[section + "/" + ident] = s.ReadString(section, ident, "");
        return all;
    }

    void Seed(const std::map<std::string, std::string>& values) {
        for (const auto& [key, value] : values) {
            const auto slash = key.find('/');
            store->WriteString(key.substr(0, slash), key.substr(slash + 1), value);
        }
    }

    // Makes and shows the form; the seeding store object is let go first.
    TfrmKiovaConfig& Open() {
        store.reset();
        form = std::make_unique<TfrmKiovaConfig>();
        form->ProgramFolder = root.at("/tool/");
        form->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(form.get()));
        return *form;
    }

    // Presses "Save".
    void Save() { Click(form->Button4); }

    TestRoot root;
    EnvGuard drivers, mcpScenario, vfwScenario;
    FakeSystemctl fake;
    PromptLog prompts;
    const TestPort noCameraServer = TestPort::Refusing();
    std::string closedPort;
    std::unique_ptr<TSettingsStore> store;
    std::unique_ptr<TfrmKiovaConfig> form;
};
