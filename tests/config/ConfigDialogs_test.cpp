// The alert action, schedule and camera dialogs offscreen, driven through QTest; the camera names
// from a camera server on loopback; the viewer folder check; the scanner buttons on the simulator.
#include "ConfigFixture.h"
#include "PumpUntil.h"
#include "ScriptedServer.h"
#include "TestPort.h"
#include "TestRoot.h"
#include "agents/tessaro/CscanLow.h"
#include "config/AlertActionDlg.h"
#include "config/CameraNames.h"
#include "config/DialogPrompts.h"
#include "config/ScannerTests.h"
#include "config/ScheduleDlg.h"
#include "config/TestImage.h"
#include "config/dlgselectcamera.h"
#include "fetch/FetchThread.h"
#include "support/SettingsStore.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int WaitMs = 15000; // generous bound; everything here normally takes milliseconds

// Answers the modal dialogs that the code under test opens: each step gets the newly active modal
// dialog once and must not block (it opens a nested dialog with ClickLater). Whatever is still open
// after WaitMs is rejected so that a failing test ends.
class ModalScript {
public:
    // The timer ticks only while an event loop runs, which is inside the exec of the dialog under
    // test. The clock starts here, so WaitMs counts from when the script is made, not from when
    // the first dialog opens.
    ModalScript() {
        QObject::connect(&timer, &QTimer::timeout, [this] { Poll(); });
        timer.start(5);
        clock.start();
    }
    ~ModalScript() { timer.stop(); }
    // Steps run in the order they are added, one for each modal widget that becomes active;
    // returning *this lets a test chain them.
    ModalScript& Then(std::function<void(QWidget*)> step) {
        steps.push_back(std::move(step));
        return *this;
    }
    // A step left in the queue means an expected dialog never became active, and timedOut means
    // the script had to reject a dialog; either case makes AllRan false.
    bool AllRan() const { return steps.empty() && !timedOut; }
    int Ran() const { return ran; }

private:
    void Poll() {
        // Past the deadline, each tick rejects whatever modal dialog is active, so nested dialogs
        // close one per tick and every exec returns; no further step runs.
        if (clock.elapsed() > WaitMs) {
            timedOut = true;
            if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
                d->reject();
            return;
        }
        QWidget* w = QApplication::activeModalWidget();
        // A step runs only when the active modal widget differs from the one last handed out.
        // Example: the alert dialog gets step 1 and opens the camera dialog, which gets step 2;
        // when that closes, the alert dialog is active again, differs from last and gets step 3.
        // last is a QPointer, so a deleted dialog leaves it null.
        if (!w || w == last || steps.empty())
            return;
        last = w;
        // The step is taken off the queue before it is called, so a Poll that runs inside it, from
        // a nested event loop, cannot hand out the same step again.
        auto step = std::move(steps.front());
        steps.pop_front();
        ++ran;
        step(w);
    }
    QTimer timer;
    QElapsedTimer clock;
    std::deque<std::function<void(QWidget*)>> steps;
    QPointer<QWidget> last;
    bool timedOut = false;
    int ran = 0;
};

// Clicks once the current step has returned, so that a modal dialog it opens gets its own step.
void ClickLater(QAbstractButton* b) {
    // A zero-time shot runs once control is back in the event loop, after the step and this Poll
    // have returned. With b as context, the call is dropped if the button is deleted first. A
    // dialog the click opens then appears to a later tick as a new modal widget.
    QTimer::singleShot(0, b, [b] { Click(b); });
}

// Replaces every prompt with a recorder and scripted answers; the defaults return afterwards.
struct Prompts {
    // One record per Show call, kept in call order.
    struct Shown {
        QString caption, text;
        TPromptIcon icon;
    };
    std::vector<Shown> shown;
    // asked holds caption|text for each yes/no question; inputCaptions holds caption|prompt|value,
    // with the value as it was before the answer replaced it.
    std::vector<QString> asked, inputCaptions;
    bool answerYes = true;
    bool inputOk = true;
    QString inputAnswer;
    // browseAnswer is what the folder browser returns; the tests use "" for no folder chosen.
    // browseStart records the folder that the last browse started in.
    QString browseAnswer;
    QString browseStart;

    // Each hook captures this, so a Prompts must outlive every call that can prompt. The
    // destructor puts back the defaults rather than what it found, so after any Prompts goes, the
    // defaults are in place, whatever was installed before it.
    Prompts() {
        TDialogPrompts& p = DialogPrompts();
        p.Show = [this](QWidget*, const QString& c, const QString& t, TPromptIcon i) {
            shown.push_back({c, t, i});
        };
        p.AskYesNo = [this](QWidget*, const QString& c, const QString& t) {
            asked.push_back(c + "|" + t);
            return answerYes;
        };
        // v is both in and out: when inputOk is set it becomes inputAnswer and true is returned;
        // otherwise v keeps its value and false is returned, as in the refresh case that answers
        // "ignored" and leaves the host empty.
        p.InputQuery = [this](QWidget*, const QString& c, const QString& prompt, QString& v) {
            inputCaptions.push_back(c + "|" + prompt + "|" + v);
            if (inputOk)
                v = inputAnswer;
            return inputOk;
        };
        p.BrowseFolder = [this](QWidget*, const QString&, const QString& start) {
            browseStart = start;
            return browseAnswer;
        };
    }
    ~Prompts() { DialogPrompts() = DefaultDialogPrompts(); }
};

// The main form's side of the alert dialog.
struct FakeForm {
    // Devices read "id: name". The empty camera name checks that the camera dialog leaves it out:
    // four names give three rows.
    std::vector<std::string> devices{"7: Front lane", "9: Back lane"};
    std::vector<std::string> groups{"East", "West"};
    std::vector<std::string> camNames{"Lobby", "", "Door", "Yard"};
    std::string host = "mt.example";
    bool embedded = false; // the kiosk's own site database, no host needed
    // loads counts LoadDevices calls. A successful load replaces devices with devicesAfterLoad
    // when that is not empty; loadFails makes the load throw instead, with the message the dialog
    // is expected to show.
    int loads = 0;
    std::vector<std::string> devicesAfterLoad;
    bool loadFails = false;

    // The hooks read the fields when they are called, so a test can change them after Link(); the
    // link must not outlive this FakeForm.
    TAlertFormLink Link() {
        TAlertFormLink l;
        l.Devices = [this] { return devices; };
        l.Groups = [this] { return groups; };
        l.CamNames = [this] { return camNames; };
        l.MTHostName = [this] { return host; };
        l.SetMTHostName = [this](const std::string& h) { host = h; };
        l.UsesEmbeddedDatabase = [this] { return embedded; };
        l.LoadDevices = [this] {
            ++loads;
            if (loadFails)
                throw std::runtime_error("could not connect to server");
            if (!devicesAfterLoad.empty())
                devices = devicesAfterLoad;
        };
        return l;
    }
};

// Every field of an action, schedule and cameras included, as one text.
std::string Describe(const TAlertAction& a) {
    // Flags and coordinates are streamed as digits with no separator between them, which is enough
    // to compare one action before and after a dialog. Days runs from 1 to 7, Sunday first, so
    // index 0 is left out.
    std::ostringstream s;
    s << int(a.AlertType) << '|' << int(a.ATMFilter) << '|' << a.ATMorGroup << '|';
    for (const auto& c : a.CameraList)
        s << c << ',';
    s << '|' << a.AllCameras << a.DisplayPopup << a.SendEmail << '|' << a.EmailAddr << '|' << a.ShowImageFlag
      << a.ImageX << a.ImageY << a.ShowIndividualImage << a.ShowAllImages << '|' << a.WindowTimeout
      << a.HideFrame;
    for (int d = 1; d <= 7; ++d)
        s << '|' << a.Schedule.Days[d].check << a.Schedule.Days[d].start.toString().toStdString()
          << a.Schedule.Days[d].end.toString().toStdString();
    return s.str();
}

bool Shows(QWidget* w, QWidget* top) {
    // isVisibleTo judges by the hidden flags from w up to top, so the answer holds whether or not
    // top itself is on screen.
    return w->isVisibleTo(top);
}

// Types Text into a masked time field, replacing what it held.
void TypeTime(QLineEdit* e, const QString& digits) {
    // Select-all and Delete empty the mask's positions, and home(false) puts the cursor at the
    // start without a selection. Typed digits then fill the positions and skip the separator, so
    // "0900" becomes 09:00. The digits of an invalid time such as "2500" still go in, which leaves
    // its check to the dialog.
    e->setFocus();
    e->selectAll();
    QTest::keyClick(e, Qt::Key_Delete);
    e->home(false);
    QTest::keyClicks(e, digits);
}

class AlertDialogTest : public ::testing::Test {
protected:
    // Members are made in the order prompts, form, list and destroyed in reverse, so the list and
    // its actions go while the fake form and the prompt hooks still exist.
    void SetUp() override { SetupAlertList(&list); }
    // nullptr unless the list holds exactly one row, so a stray or missing row shows up as null.
    TAlertAction* Only() {
        return list.topLevelItemCount() == 1 ? AlertOfRow(list.topLevelItem(0)) : nullptr;
    }
    QTreeWidgetItem* AddRow(const TAlertAction& a) {
        // The copy's ListItem is cleared so that the new row does not inherit a pointer from the
        // test's action, and AddAlertRow takes ownership. The row is made current and selected
        // because edit and delete act on the selection.
        auto owned = std::make_unique<TAlertAction>(a);
        owned->ListItem = nullptr;
        QTreeWidgetItem* row = AddAlertRow(&list, std::move(owned));
        list.setCurrentItem(row);
        row->setSelected(true);
        return row;
    }

    Prompts prompts;
    FakeForm form;
    QTreeWidget list;
};

// ---------------------------------------------------------------------------------------------------
// The alert action dialog

TEST_F(AlertDialogTest, NewActionStartsAsDatabaseWithUpperRightPreviewAndAddsRowOnOk) {
    ModalScript script;
    script.Then([](QWidget* w) {
        auto* d = qobject_cast<TdlgAlertAction*>(w);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->windowTitle(), "Alert Action");
        EXPECT_EQ(d->rgAlertType->ItemIndex(), 0);
        EXPECT_EQ(d->rgAlertType->SelectedText(), "Database");
        // Every control that a Database action does not use is hidden; the message names each
        // control that fails the check.
        for (QWidget* hidden : std::initializer_list<QWidget*>{
                 d->rgATMFilter, d->cbATMFilter, d->btnRefresh, d->rgCamFilter, d->btnCameras,
                 d->cbAlertShowImage, d->rbShowTicket, d->rbShowIndividual, d->gbPosition, d->edtEmailAddr,
                 d->lblSchedule, d->lblScheduleLabel, d->Button3})
            EXPECT_FALSE(Shows(hidden, d)) << hidden->objectName().toStdString();
        EXPECT_TRUE(Shows(d->cbAlertPopup, d));
        EXPECT_TRUE(Shows(d->cbAlertEmail, d));
        EXPECT_EQ(d->edtWindowTimeout->text(), "5");
        // Pos<X><Y>: this one is stored as ImageX 2 and ImageY 0, as the checks after OK show.
        EXPECT_TRUE(d->findChild<QRadioButton*>("Pos20")->isChecked());
        EXPECT_TRUE(d->rbShowIndividual->isChecked());
        EXPECT_EQ(d->lblSchedule->text(), "Always");
        EXPECT_TRUE(d->Button1->isDefault());
        Click(d->Button1);
    });
    // AlertListAdd returns once the modal dialog closes; the script's step answered it from inside
    // that dialog's event loop.
    QTreeWidgetItem* row = AlertListAdd(&list, form.Link(), nullptr);
    ASSERT_TRUE(script.AllRan());
    ASSERT_NE(row, nullptr);
    TAlertAction* a = AlertOfRow(row);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->ListItem, row);
    EXPECT_EQ(a->AlertType, TAlertType::alrtDatabase);
    EXPECT_EQ(a->WindowTimeout, 5);
    EXPECT_EQ(a->ImageX, 2);
    EXPECT_EQ(a->ImageY, 0);
    EXPECT_TRUE(a->ShowIndividualImage);
    EXPECT_FALSE(a->ShowAllImages);
    EXPECT_TRUE(a->AllCameras);
    EXPECT_EQ(a->ATMFilter, TATMFilter::devNone);
    EXPECT_EQ(a->ATMorGroup, "");
    for (int d = 1; d <= 7; ++d)
        EXPECT_FALSE(a->Schedule.Days[d].check);
    EXPECT_EQ(row->text(0), "Database");
    // Column 6 holds the schedule. With e-mail off it reads n/a here, while the edit test below,
    // with e-mail on, reads Always.
    EXPECT_EQ(row->text(6), "n/a");
    EXPECT_EQ(list.topLevelItemCount(), 1);
}

TEST_F(AlertDialogTest, CancelOnAddAddsNoRow) {
    ModalScript script;
    script.Then([](QWidget* w) {
        auto* d = qobject_cast<TdlgAlertAction*>(w);
        // A change followed by Cancel: AlertListAdd must return null and add no row.
        Click(d->cbAlertPopup);
        Click(d->Button2);
    });
    EXPECT_EQ(AlertListAdd(&list, form.Link(), nullptr), nullptr);
    EXPECT_TRUE(script.AllRan());
    EXPECT_EQ(list.topLevelItemCount(), 0);
}

TEST_F(AlertDialogTest, EditingThroughTheControlsWritesEveryFieldBackOnOk) {
    TAlertAction start;
    start.WindowTimeout = 5;
    AddRow(start);
    ModalScript script;
    script.Then([](QWidget* w) {
        auto* d = qobject_cast<TdlgAlertAction*>(w);
        // Button indexes of rgAlertType as this file uses them: 0 is Database, 1 is Camera and 3
        // is ATM.
        Click(d->rgAlertType->Button(1)); // Camera
        EXPECT_TRUE(Shows(d->rgCamFilter, d));
        EXPECT_TRUE(Shows(d->btnCameras, d)); // a new action is not for all cameras
        Click(d->rgCamFilter->Button(0));
        EXPECT_FALSE(Shows(d->btnCameras, d));
        EXPECT_TRUE(Shows(d->cbAlertShowImage, d));
        EXPECT_FALSE(Shows(d->rbShowIndividual, d));
        Click(d->cbAlertShowImage);
        EXPECT_TRUE(Shows(d->rbShowIndividual, d));
        EXPECT_FALSE(Shows(d->gbPosition, d)); // neither image choice is selected yet
        Click(d->rbShowTicket);
        EXPECT_FALSE(Shows(d->gbPosition, d));
        Click(d->rbShowIndividual);
        EXPECT_TRUE(Shows(d->gbPosition, d));
        Click(d->findChild<QRadioButton*>("Pos11"));
        // selectAll followed by typing replaces the 5 rather than adding to it.
        d->edtWindowTimeout->selectAll();
        QTest::keyClicks(d->edtWindowTimeout, "12");
        Click(d->cbHideFrame);
        EXPECT_TRUE(Shows(d->gbPosition, d)); // the frame box runs the image handler too
        Click(d->cbAlertPopup);
        Click(d->cbAlertEmail);
        EXPECT_TRUE(Shows(d->edtEmailAddr, d));
        EXPECT_TRUE(Shows(d->Button3, d));
        d->edtEmailAddr->insert(QString::fromUtf8("zo\u00EB@example.com")); // as an input method types it
        Click(d->Button1);
    });
    ASSERT_TRUE(AlertListEdit(&list, form.Link(), nullptr));
    ASSERT_TRUE(script.AllRan());
    TAlertAction* a = Only();
    ASSERT_NE(a, nullptr);
    // Pos11 gives ImageX 1 and ImageY 1, and the timeout typed as 12 is stored as a number.
    EXPECT_EQ(a->AlertType, TAlertType::alrtCamera);
    EXPECT_TRUE(a->AllCameras);
    EXPECT_TRUE(a->ShowImageFlag);
    EXPECT_TRUE(a->ShowIndividualImage);
    EXPECT_FALSE(a->ShowAllImages);
    EXPECT_EQ(a->ImageX, 1);
    EXPECT_EQ(a->ImageY, 1);
    EXPECT_EQ(a->WindowTimeout, 12);
    EXPECT_TRUE(a->HideFrame);
    EXPECT_TRUE(a->DisplayPopup);
    EXPECT_TRUE(a->SendEmail);
    EXPECT_EQ(a->EmailAddr, "zo\xC3\xAB@example.com"); // UTF-8, as the store keeps it
    QTreeWidgetItem* row = list.topLevelItem(0);
    // Columns 2 to 5 mark the popup, e-mail and image flags with X; column 4 stays empty because
    // the whole-ticket image is not chosen.
    EXPECT_EQ(row->text(0), "Camera");
    EXPECT_EQ(row->text(1), "All Cameras");
    EXPECT_EQ(row->text(2), "X");
    EXPECT_EQ(row->text(3), "X");
    EXPECT_EQ(row->text(4), "");
    EXPECT_EQ(row->text(5), "X");
    EXPECT_EQ(row->text(6), "Always");
}

TEST_F(AlertDialogTest, CancelLeavesActionScheduleAndCamerasAsTheyWere) {
    TAlertAction start;
    start.AlertType = TAlertType::alrtCamera;
    start.CameraList = {"Lobby", "Door"};
    start.SendEmail = true;
    start.EmailAddr = "a@b.c";
    start.WindowTimeout = 7;
    start.Schedule.Days[3] = {true, QTime(9, 0), QTime(17, 0)};
    AddRow(start);
    // A snapshot of every field, compared after Cancel even though the nested dialogs change the
    // dialog's copy in between.
    const std::string before = Describe(*Only());

    ModalScript script;
    script
        .Then([](QWidget* w) {
            auto* d = qobject_cast<TdlgAlertAction*>(w);
            // Days[3] is Tuesday, since index 1 is Sunday.
            EXPECT_EQ(d->lblSchedule->text(), "Tue 09:00-17:00");
            ClickLater(d->btnCameras);
        })
        .Then([](QWidget* w) {
            auto* s = qobject_cast<TfrmSelectCamera*>(w);
            ASSERT_NE(s, nullptr);
            // Row 2 is Yard: the empty name is not listed, so the rows are Lobby, Door and Yard.
            s->ListView1->topLevelItem(2)->setCheckState(0, Qt::Checked);
            Click(s->Button1);
        })
        .Then([](QWidget* w) {
            auto* d = qobject_cast<TdlgAlertAction*>(w);
            ASSERT_NE(d, nullptr);
            // The dialog holds the new choice while it is open; Cancel must still throw it away.
            EXPECT_EQ(d->CameraList, (std::vector<std::string>{"Lobby", "Door", "Yard"}));
            ClickLater(d->Button3);
        })
        .Then([](QWidget* w) {
            auto* s = qobject_cast<TfrmScheduleSettings*>(w);
            ASSERT_NE(s, nullptr);
            // Sunday is ticked with its times left at 00:00, which the label below shows as "all
            // day".
            Click(s->CheckBox[1]);
            Click(s->BitBtn1);
        })
        .Then([](QWidget* w) {
            auto* d = qobject_cast<TdlgAlertAction*>(w);
            EXPECT_EQ(d->lblSchedule->text(), "Sun all day; Tue 09:00-17:00");
            // The type, e-mail and timeout change as well, so Cancel is shown to undo edits of
            // every kind.
            Click(d->rgAlertType->Button(4));
            Click(d->cbAlertEmail);
            d->edtWindowTimeout->setText("30");
            Click(d->Button2);
        });
    EXPECT_FALSE(AlertListEdit(&list, form.Link(), nullptr));
    EXPECT_TRUE(script.AllRan());
    EXPECT_EQ(Describe(*Only()), before);
}

TEST_F(AlertDialogTest, CameraActionOpensWithItsCamerasCheckedAndStoresOnlyTheCheckedNames) {
    TAlertAction start;
    start.AlertType = TAlertType::alrtCamera;
    start.AllCameras = false;
    start.CameraList = {"Lobby", "Door"};
    start.WindowTimeout = 5;
    AddRow(start);

    ModalScript script;
    script
        .Then([](QWidget* w) {
            auto* d = qobject_cast<TdlgAlertAction*>(w);
            // Index 1 of rgCamFilter is the chosen-cameras filter, which shows the Cameras button;
            // index 0 is all cameras.
            EXPECT_EQ(d->rgCamFilter->ItemIndex(), 1);
            EXPECT_TRUE(Shows(d->btnCameras, d));
            EXPECT_FALSE(Shows(d->rgATMFilter, d));
            ClickLater(d->btnCameras);
        })
        .Then([](QWidget* w) {
            auto* s = qobject_cast<TfrmSelectCamera*>(w);
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(s->windowTitle(), "Select cameras");
            EXPECT_TRUE(s->ListView1->isHeaderHidden());
            ASSERT_EQ(s->ListView1->topLevelItemCount(), 3); // the empty name is left out
            std::vector<std::pair<QString, Qt::CheckState>> rows;
            for (int i = 0; i < 3; ++i)
                rows.emplace_back(s->ListView1->topLevelItem(i)->text(0),
                                  s->ListView1->topLevelItem(i)->checkState(0));
            // Saved names are checked and the others unchecked.
            EXPECT_EQ(rows, (std::vector<std::pair<QString, Qt::CheckState>>{
                                {"Lobby", Qt::Checked}, {"Door", Qt::Checked}, {"Yard", Qt::Unchecked}}));
            s->ListView1->topLevelItem(0)->setCheckState(0, Qt::Unchecked);
            s->ListView1->topLevelItem(2)->setCheckState(0, Qt::Checked);
            // The stored list follows the order of the rows, Door then Yard, and the row reads "2
            // cameras".
            Click(s->Button1);
        })
        .Then([](QWidget* w) { Click(qobject_cast<TdlgAlertAction*>(w)->Button1); });
    ASSERT_TRUE(AlertListEdit(&list, form.Link(), nullptr));
    ASSERT_TRUE(script.AllRan());
    EXPECT_EQ(Only()->CameraList, (std::vector<std::string>{"Door", "Yard"}));
    EXPECT_FALSE(Only()->AllCameras);
    EXPECT_EQ(list.topLevelItem(0)->text(1), "2 cameras");
}

TEST_F(AlertDialogTest, CameraListIsDroppedForAllCamerasOrAnotherType) {
    struct Case {
        int clickType; // -1: keep Camera
        int camFilter;
        std::size_t cameras;
    } cases[] = {{-1, 1, 1}, {-1, 0, 0}, {2, 1, 0}};
    for (const Case& c : cases) {
        // Each case starts from an empty list, so Only() finds its one row.
        list.clear();
        TAlertAction start;
        start.AlertType = TAlertType::alrtCamera;
        start.CameraList = {"Door"};
        AddRow(start);
        ModalScript script;
        script.Then([c](QWidget* w) {
            auto* d = qobject_cast<TdlgAlertAction*>(w);
            if (c.clickType >= 0)
                Click(d->rgAlertType->Button(c.clickType));
            // SetItemIndex sets the filter even when the new type hides it, so the third case
            // shows that a hidden filter does not keep the list.
            d->rgCamFilter->SetItemIndex(c.camFilter);
            Click(d->Button1);
        });
        ASSERT_TRUE(AlertListEdit(&list, form.Link(), nullptr));
        EXPECT_EQ(Only()->CameraList.size(), c.cameras) << c.clickType << "/" << c.camFilter;
        EXPECT_EQ(Only()->AllCameras, c.camFilter == 0);
    }
}

TEST_F(AlertDialogTest, AtmActionOnAGroupOpensWithThatGroupAndStoresItAgain) {
    TAlertAction start;
    start.AlertType = TAlertType::alrtATM;
    start.ATMFilter = TATMFilter::devGroup;
    start.ATMorGroup = "West";
    AddRow(start);
    ModalScript script;
    script.Then([](QWidget* w) {
        auto* d = qobject_cast<TdlgAlertAction*>(w);
        // Index 2 of rgATMFilter is the group filter; the combo then holds the form's two groups,
        // with the saved one current.
        EXPECT_EQ(d->rgATMFilter->ItemIndex(), 2);
        EXPECT_TRUE(Shows(d->cbATMFilter, d));
        EXPECT_TRUE(Shows(d->btnRefresh, d));
        EXPECT_FALSE(Shows(d->rgCamFilter, d));
        EXPECT_EQ(d->cbATMFilter->count(), 2);
        EXPECT_EQ(d->cbATMFilter->currentText(), "West");
        Click(d->Button1);
    });
    ASSERT_TRUE(AlertListEdit(&list, form.Link(), nullptr));
    EXPECT_EQ(Only()->ATMFilter, TATMFilter::devGroup);
    EXPECT_EQ(Only()->ATMorGroup, "West");
    EXPECT_EQ(list.topLevelItem(0)->text(1), "Group: West");
}

TEST_F(AlertDialogTest, SavedDeviceMissingFromTheListLeavesTheFirstEntrySelected) {
    TAlertAction start;
    start.AlertType = TAlertType::alrtATM;
    start.ATMFilter = TATMFilter::DevID;
    start.ATMorGroup = "3: Removed lane";
    AddRow(start);
    ModalScript script;
    script.Then([](QWidget* w) {
        auto* d = qobject_cast<TdlgAlertAction*>(w);
        // The saved device is not among the form's devices, so the combo stays on its first entry,
        // (All Devices), and OK stores that entry in its place.
        EXPECT_EQ(d->cbATMFilter->currentIndex(), 0);
        Click(d->Button1);
    });
    ASSERT_TRUE(AlertListEdit(&list, form.Link(), nullptr));
    EXPECT_EQ(Only()->ATMorGroup, "(All Devices)");
    EXPECT_EQ(list.topLevelItem(0)->text(1), "Device (All Devices)");
}

TEST_F(AlertDialogTest, DeviceIdListsAllDevicesFirstAndAnEmptyGroupListStoresNothing) {
    form.groups.clear();
    ModalScript script;
    script.Then([](QWidget* w) {
        auto* d = qobject_cast<TdlgAlertAction*>(w);
        Click(d->rgAlertType->Button(3)); // ATM
        EXPECT_TRUE(Shows(d->rgATMFilter, d));
        EXPECT_EQ(d->rgATMFilter->ItemIndex(), 0);
        EXPECT_FALSE(Shows(d->cbATMFilter, d));
        // Index 1 is the device filter, where (All Devices) comes before the form's devices.
        Click(d->rgATMFilter->Button(1));
        EXPECT_TRUE(Shows(d->cbATMFilter, d));
        QStringList items;
        for (int i = 0; i < d->cbATMFilter->count(); ++i)
            items << d->cbATMFilter->itemText(i);
        EXPECT_EQ(items, (QStringList{"(All Devices)", "7: Front lane", "9: Back lane"}));
        EXPECT_EQ(d->cbATMFilter->currentIndex(), 0);
        // With no groups the combo is empty, and OK stores an empty name with the group filter.
        Click(d->rgATMFilter->Button(2));
        EXPECT_EQ(d->cbATMFilter->count(), 0);
        Click(d->Button1);
    });
    QTreeWidgetItem* row = AlertListAdd(&list, form.Link(), nullptr);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(AlertOfRow(row)->ATMFilter, TATMFilter::devGroup);
    EXPECT_EQ(AlertOfRow(row)->ATMorGroup, "");
}

TEST_F(AlertDialogTest, ChangingAtmToDatabaseEmptiesTheFilterButKeepsItsIndex) {
    TAlertAction start;
    start.AlertType = TAlertType::alrtATM;
    start.ATMFilter = TATMFilter::DevID;
    start.ATMorGroup = "9: Back lane";
    AddRow(start);
    ModalScript script;
    script.Then([](QWidget* w) {
        auto* d = qobject_cast<TdlgAlertAction*>(w);
        EXPECT_EQ(d->cbATMFilter->currentText(), "9: Back lane");
        // Back to Database: OK stores an empty ATMorGroup but keeps DevID as the filter kind.
        Click(d->rgAlertType->Button(0));
        EXPECT_FALSE(Shows(d->rgATMFilter, d));
        EXPECT_FALSE(Shows(d->cbATMFilter, d));
        Click(d->Button1);
    });
    ASSERT_TRUE(AlertListEdit(&list, form.Link(), nullptr));
    EXPECT_EQ(Only()->AlertType, TAlertType::alrtDatabase);
    EXPECT_EQ(Only()->ATMorGroup, "");
    EXPECT_EQ(Only()->ATMFilter, TATMFilter::DevID);
}

TEST_F(AlertDialogTest, EditOpensWithTheSavedPositionAndImageChoices) {
    TAlertAction start;
    start.AlertType = TAlertType::alrtCamera;
    start.AllCameras = true;
    start.ShowImageFlag = true;
    start.ShowAllImages = true;
    start.ShowIndividualImage = false;
    start.ImageX = 0;
    start.ImageY = 2;
    start.WindowTimeout = 9;
    start.HideFrame = true;
    AddRow(start);
    ModalScript script;
    script.Then([](QWidget* w) {
        auto* d = qobject_cast<TdlgAlertAction*>(w);
        EXPECT_TRUE(d->rbShowTicket->isChecked());
        EXPECT_FALSE(d->rbShowIndividual->isChecked());
        EXPECT_TRUE(Shows(d->rbShowTicket, d));
        // With the whole-ticket choice the position box stays hidden, yet the saved position Pos02
        // (ImageX 0, ImageY 2) is still selected and written back.
        EXPECT_FALSE(Shows(d->gbPosition, d));
        EXPECT_FALSE(Shows(d->btnCameras, d));
        EXPECT_TRUE(d->findChild<QRadioButton*>("Pos02")->isChecked());
        EXPECT_EQ(d->edtWindowTimeout->text(), "9");
        EXPECT_TRUE(d->cbHideFrame->isChecked());
        Click(d->Button1);
    });
    ASSERT_TRUE(AlertListEdit(&list, form.Link(), nullptr));
    EXPECT_EQ(Only()->ImageX, 0);
    EXPECT_EQ(Only()->ImageY, 2);
    EXPECT_TRUE(Only()->ShowAllImages);
    EXPECT_FALSE(Only()->ShowIndividualImage);
    EXPECT_EQ(list.topLevelItem(0)->text(4), "X");
}

TEST_F(AlertDialogTest, ATimeoutThatIsNotAWholeNumberIsReportedAndChangesNothing) {
    // Add: no row.
    {
        ModalScript script;
        script.Then([](QWidget* w) {
            auto* d = qobject_cast<TdlgAlertAction*>(w);
            // A letter after the number fails the whole-number check, and the message quotes the
            // text as it was typed.
            d->edtWindowTimeout->setText("5s");
            Click(d->Button1);
        });
        EXPECT_EQ(AlertListAdd(&list, form.Link(), nullptr), nullptr);
        EXPECT_EQ(list.topLevelItemCount(), 0);
        // The Show hook records the error instead of opening a box, so the error needs no step of
        // its own.
        ASSERT_EQ(prompts.shown.size(), 1u);
        EXPECT_EQ(prompts.shown[0].caption, "Error");
        EXPECT_EQ(prompts.shown[0].text, "'5s' is not a valid integer value");
    }
    // Edit: the action keeps every value.
    TAlertAction start;
    start.WindowTimeout = 5;
    AddRow(start);
    const std::string before = Describe(*Only());
    ModalScript script;
    script.Then([](QWidget* w) {
        auto* d = qobject_cast<TdlgAlertAction*>(w);
        Click(d->cbAlertPopup);
        Click(d->rgAlertType->Button(2));
        // An empty field fails the same check; the popup and type changes made before it must not
        // reach the action.
        d->edtWindowTimeout->setText("");
        Click(d->Button1);
    });
    EXPECT_FALSE(AlertListEdit(&list, form.Link(), nullptr));
    EXPECT_EQ(Describe(*Only()), before);
    // shown keeps the Add case's message too, so the Edit case adds the second one.
    EXPECT_EQ(prompts.shown.size(), 2u);
}

TEST_F(AlertDialogTest, EditAndDeleteFollowTheSelection) {
    QPushButton edit, del;
    // AlertListSelectItem sets both buttons from the selection; with no rows, neither is enabled.
    AlertListSelectItem(&list, &edit, &del);
    EXPECT_FALSE(edit.isEnabled());
    EXPECT_FALSE(del.isEnabled());
    TAlertAction a;
    a.AlertType = TAlertType::alrtService;
    AddRow(a);
    TAlertAction b;
    b.AlertType = TAlertType::alrtOther;
    QTreeWidgetItem* second = AddRow(b);
    AlertListSelectItem(&list, &edit, &del);
    EXPECT_TRUE(edit.isEnabled());
    EXPECT_TRUE(del.isEnabled());

    AlertListDelete(&list); // the second row is selected
    ASSERT_EQ(list.topLevelItemCount(), 1);
    EXPECT_EQ(AlertOfRow(list.topLevelItem(0))->AlertType, TAlertType::alrtService);
    (void)second;
    list.clearSelection();
    AlertListSelectItem(&list, &edit, &del);
    EXPECT_FALSE(edit.isEnabled());
    AlertListDelete(&list); // nothing selected: nothing happens
    EXPECT_EQ(list.topLevelItemCount(), 1);
    // No ModalScript runs here, so a dialog that opened would have nothing to answer it.
    EXPECT_FALSE(AlertListEdit(&list, form.Link(), nullptr)); // no dialog opens without a row
}

// ---------------------------------------------------------------------------------------------------
// Refresh of the device filter

TEST_F(AlertDialogTest, RefreshWithAHostReloadsAndRefillsTheList) {
    // These refresh tests show the dialog without exec, so clicks take effect at once and no
    // ModalScript is needed; prompts go through the hooks.
    form.devicesAfterLoad = {"12: New lane"};
    TdlgAlertAction d(form.Link());
    d.show();
    Click(d.rgAlertType->Button(3));
    Click(d.rgATMFilter->Button(1));
    // Three entries at first, (All Devices) and the two starting devices; after the load there are
    // two, with the new device after (All Devices).
    ASSERT_EQ(d.cbATMFilter->count(), 3);
    Click(d.btnRefresh);
    EXPECT_EQ(form.loads, 1);
    EXPECT_TRUE(prompts.asked.empty());
    ASSERT_EQ(d.cbATMFilter->count(), 2);
    EXPECT_EQ(d.cbATMFilter->itemText(1), "12: New lane");
}

// A load that throws: its message is shown as an error, and the combo keeps its three entries.
TEST_F(AlertDialogTest, RefreshFailureIsShownAndTheListKeepsItsEntries) {
    form.loadFails = true;
    TdlgAlertAction d(form.Link());
    d.show();
    Click(d.rgAlertType->Button(3));
    Click(d.rgATMFilter->Button(1));
    Click(d.btnRefresh);
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].text, "could not connect to server");
    EXPECT_EQ(prompts.shown[0].icon, TPromptIcon::Error);
    EXPECT_EQ(d.cbATMFilter->count(), 3);
}

TEST_F(AlertDialogTest, RefreshOnTheEmbeddedDatabaseReadsItWithoutAskingForAHost) {
    // No host, but the embedded database: the load runs without a question, and the host stays
    // empty.
    form.host.clear();
    form.embedded = true;
    form.devicesAfterLoad = {"12: New lane"};
    TdlgAlertAction d(form.Link());
    d.show();
    Click(d.rgAlertType->Button(3));
    Click(d.rgATMFilter->Button(1));
    Click(d.btnRefresh);
    EXPECT_TRUE(prompts.asked.empty());
    EXPECT_EQ(form.loads, 1);
    EXPECT_EQ(form.host, "");
    ASSERT_EQ(d.cbATMFilter->count(), 2);
    EXPECT_EQ(d.cbATMFilter->itemText(1), "12: New lane");
}

TEST_F(AlertDialogTest, RefreshWithoutAHostAsksForOne) {
    struct Case {
        bool yes, inputOk;
        QString answer;
        std::string hostAfter;
        int loads;
        // Each case gives the yes/no answer, whether the input is confirmed, the text typed, the
        // host expected afterwards, the loads and how many inputs were asked for. Only a
        // confirmed, non-empty host is stored and loaded from, and a No asks nothing more.
        std::size_t inputs;
    } cases[] = {
        {true, true, "mt-server", "mt-server", 1, 1},
        {true, true, "", "", 0, 1},
        {true, false, "ignored", "", 0, 1},
        {false, true, "mt-server", "", 0, 0},
    };
    for (const Case& c : cases) {
        // The form and the prompts are shared by all cases, so each case resets what the previous
        // one changed.
        form.host.clear();
        form.loads = 0;
        prompts.asked.clear();
        prompts.inputCaptions.clear();
        prompts.answerYes = c.yes;
        prompts.inputOk = c.inputOk;
        prompts.inputAnswer = c.answer;
        TdlgAlertAction d(form.Link());
        d.show();
        Click(d.rgAlertType->Button(3));
        Click(d.rgATMFilter->Button(2));
        Click(d.btnRefresh);
        ASSERT_EQ(prompts.asked.size(), 1u);
        EXPECT_EQ(prompts.asked[0],
                  "Confirmation|The middle tier host name (or IP address) is undefined. Enter it now?");
        ASSERT_EQ(prompts.inputCaptions.size(), c.inputs);
        if (c.inputs) {
            // The last field is the value before input, which is empty because the host was
            // cleared.
            EXPECT_EQ(prompts.inputCaptions[0], "Middle Tier|Enter the Middle Tier host name|");
        }
        EXPECT_EQ(form.host, c.hostAfter);
        EXPECT_EQ(form.loads, c.loads);
    }
}

// ---------------------------------------------------------------------------------------------------
// The schedule dialog

TEST(ScheduleDialog, ShowsTheScheduleInItsRows) {
    // Days runs from 1 to 7, Sunday to Saturday. An unticked day still shows its times, and a day
    // left at its default shows 00:00.
    TSchedule s;
    s.Days[2] = {true, QTime(9, 0), QTime(17, 30)};
    s.Days[7] = {false, QTime(8, 15), QTime(0, 0)};
    TfrmScheduleSettings d;
    d.LoadSchedule(s);
    EXPECT_EQ(d.windowTitle(), "Schedule");
    EXPECT_EQ(d.gbSchedule->title(), "E-mail schedule");
    EXPECT_EQ(d.CheckBox[1]->text(), "Sunday");
    EXPECT_EQ(d.CheckBox[7]->text(), "Saturday");
    EXPECT_TRUE(d.CheckBox[2]->isChecked());
    EXPECT_FALSE(d.CheckBox[7]->isChecked());
    EXPECT_EQ(d.meStart[2]->text(), "09:00");
    EXPECT_EQ(d.meEnd[2]->text(), "17:30");
    EXPECT_EQ(d.meStart[7]->text(), "08:15");
    EXPECT_EQ(d.meEnd[7]->text(), "00:00");
    EXPECT_EQ(d.meStart[1]->text(), "00:00");
}

TEST(ScheduleDialog, OkChecksEveryTickedDay) {
    enum Focus { None, Start, End };
    // Each case types times into Monday and clicks OK. An end before the start is refused with a
    // warning and focus on the end. An end of 00:00, an equal end and a later end all pass, and an
    // unticked day passes unchecked. An hour of 25 or a minute of 60 is refused as an invalid
    // time, with focus on the bad field.
    struct Case {
        const char* start;
        const char* end;
        bool ticked;
        bool accepted;
        const char* message; // "" for none
        Focus focus;
    } cases[] = {
        {"1700", "0800", true, false, "End time must be greater than start time.", End},
        {"2200", "0000", true, true, "", None},
        {"0800", "0800", true, true, "", None},
        {"0800", "0801", true, true, "", None},
        {"1700", "0800", false, true, "", None}, // an unticked day is not checked
        {"0800", "2500", true, false, "'25:00:00' is not a valid time", End},
        {"0860", "0900", true, false, "'08:60:00' is not a valid time", Start},
    };
    for (const Case& c : cases) {
        // A fresh Prompts and dialog for each case, so shown holds only this case's message.
        Prompts prompts;
        TfrmScheduleSettings d;
        d.LoadSchedule(TSchedule());
        d.show();
        if (c.ticked)
            Click(d.CheckBox[2]); // Monday
        TypeTime(d.meStart[2], c.start);
        TypeTime(d.meEnd[2], c.end);
        // Focus is moved off the time fields before OK, so the focus check below shows that the
        // dialog put it on the bad field, rather than typing leaving it there.
        d.BitBtn2->setFocus();
        Click(d.BitBtn1);
        const std::string what = std::string(c.start) + "-" + c.end;
        EXPECT_EQ(d.isVisible(), !c.accepted) << what;
        EXPECT_EQ(d.result() == QDialog::Accepted, c.accepted) << what;
        if (c.focus == None) {
            EXPECT_TRUE(prompts.shown.empty()) << what;
            continue;
        }
        ASSERT_EQ(prompts.shown.size(), 1u) << what;
        EXPECT_EQ(prompts.shown[0].text.toStdString(), c.message);
        EXPECT_EQ(prompts.shown[0].caption, "Error");
        // Warning for the order message only, Error for an unreadable time.
        EXPECT_EQ(prompts.shown[0].icon, std::string(c.message).find("greater") != std::string::npos
                                             ? TPromptIcon::Warning
                                             : TPromptIcon::Error);
        EXPECT_EQ(d.focusWidget(), c.focus == End ? d.meEnd[2] : d.meStart[2]) << what;
    }
}

TEST(ScheduleDialog, StoreReadsEveryDayOrChangesNothing) {
    TfrmScheduleSettings d;
    TSchedule s;
    s.Days[1] = {true, QTime(6, 0), QTime(7, 0)};
    d.LoadSchedule(s);
    d.CheckBox[3]->setChecked(true);
    d.meStart[3]->setText("09:00");
    d.meEnd[3]->setText("17:00");
    d.meStart[6]->setText("24:00"); // Friday, unticked
    TSchedule target = s;
    // StoreSchedule reads every day, ticked or not, and throws on the unreadable Friday before
    // changing target: Tuesday stays unticked and Sunday keeps its times.
    EXPECT_THROW(d.StoreSchedule(target), std::invalid_argument);
    EXPECT_FALSE(target.Days[3].check);
    EXPECT_EQ(target.Days[1].start, QTime(6, 0));
    d.meStart[6]->setText("23:00");
    // Once Friday can be read, every day is written, Friday's time included, yet the summary lists
    // only the ticked days, Sunday and Tuesday.
    d.StoreSchedule(target);
    EXPECT_TRUE(target.Days[3].check);
    EXPECT_EQ(target.Days[3].end, QTime(17, 0));
    EXPECT_EQ(target.Days[6].start, QTime(23, 0));
    EXPECT_EQ(target.ScheduleString(), "Sun 06:00-07:00; Tue 09:00-17:00");
}

TEST_F(AlertDialogTest, ScheduleEditedThroughTheActionDialog) {
    ModalScript script;
    script
        .Then([](QWidget* w) {
            auto* d = qobject_cast<TdlgAlertAction*>(w);
            Click(d->cbAlertEmail);
            ClickLater(d->Button3);
        })
        .Then([](QWidget* w) {
            auto* s = qobject_cast<TfrmScheduleSettings*>(w);
            ASSERT_NE(s, nullptr);
            // Days 2 to 6 are Monday to Friday; the same hours on consecutive days are shown as
            // one range in the label.
            for (int day = 2; day <= 6; ++day) {
                Click(s->CheckBox[day]);
                TypeTime(s->meStart[day], "0900");
                TypeTime(s->meEnd[day], "1700");
            }
            Click(s->BitBtn1);
        })
        .Then([](QWidget* w) {
            auto* d = qobject_cast<TdlgAlertAction*>(w);
            EXPECT_EQ(d->lblSchedule->text(), "Mon-Fri 09:00-17:00");
            ClickLater(d->Button3);
        })
        .Then([](QWidget* w) {
            // A day that cannot be read, unticked: the schedule stays whole.
            auto* s = qobject_cast<TfrmScheduleSettings*>(w);
            // Reopened, the dialog shows the saved schedule, with Wednesday ticked.
            EXPECT_TRUE(s->CheckBox[4]->isChecked());
            Click(s->CheckBox[4]);
            // Sunday stays unticked, but its start cannot be read, so the stored schedule is left
            // as it was and one error is recorded; the next step expects the alert dialog to be
            // active again.
            TypeTime(s->meStart[1], "2600");
            Click(s->BitBtn1);
        })
        .Then([](QWidget* w) {
            auto* d = qobject_cast<TdlgAlertAction*>(w);
            EXPECT_EQ(d->lblSchedule->text(), "Mon-Fri 09:00-17:00");
            Click(d->Button1);
        });
    QTreeWidgetItem* row = AlertListAdd(&list, form.Link(), nullptr);
    ASSERT_TRUE(script.AllRan());
    ASSERT_NE(row, nullptr);
    const TAlertAction* a = AlertOfRow(row);
    for (int day = 1; day <= 7; ++day)
        EXPECT_EQ(a->Schedule.Days[day].check, day >= 2 && day <= 6) << day;
    EXPECT_EQ(a->Schedule.Days[4].start, QTime(9, 0));
    EXPECT_EQ(row->text(6), "Mon-Fri 09:00-17:00");
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].text, "'26:00:00' is not a valid time");
}

// ---------------------------------------------------------------------------------------------------
// Camera selection

TEST(SelectCamera, NamesArePlainTextAndComeBackByteForByte) {
    TfrmSelectCamera s;
    // Markup and an entity written as text, with UTF-8: they must appear literally and come back
    // as the same bytes.
    const std::string odd = "Caf\xC3\xA9 <b>door</b> &amp;";
    // The second argument names the checked rows; the two empty names give no rows.
    s.Fill({"", odd, "Yard", ""}, {odd});
    ASSERT_EQ(s.ListView1->topLevelItemCount(), 2);
    EXPECT_EQ(s.ListView1->topLevelItem(0)->text(0), QString::fromUtf8(odd.c_str()));
    EXPECT_EQ(s.CheckedNames(), std::vector<std::string>{odd});
    s.ListView1->topLevelItem(0)->setCheckState(0, Qt::Unchecked);
    EXPECT_TRUE(s.CheckedNames().empty());
}

TEST(SelectCamera, NoNamesGivesAnEmptyListAndOkEmptiesTheChoice) {
    Prompts prompts;
    FakeForm form;
    form.camNames.clear();
    TdlgAlertAction d(form.Link());
    d.CameraList = {"Door"};
    ModalScript script;
    script.Then([](QWidget* w) {
        auto* s = qobject_cast<TfrmSelectCamera*>(w);
        EXPECT_EQ(s->ListView1->topLevelItemCount(), 0);
        Click(s->Button1);
    });
    // The select dialog opens modally inside this call, where the script answers it; OK with
    // nothing listed empties the choice.
    d.btnCamerasClick();
    EXPECT_TRUE(script.AllRan());
    EXPECT_TRUE(d.CameraList.empty());
}

// ---------------------------------------------------------------------------------------------------
// Camera names from the camera server

class CamNamesTest : public ::testing::Test {
protected:
    // root is made before Ini and removed after it, so the store's file lies inside a folder that
    // outlives it.
    void SetUp() override { Ini.Open(root.at("/var/lib/kiovahub/settings.db")); }
    // Runs the first activation and waits for its exchange and the hand-over of its reply.
    void Activate() {
        LoadCamServerFields(Ini, &addr, &port); // as the form's loading does
        // A null result means that no exchange started. Otherwise the test waits for the thread
        // and then runs a few event passes, so that a reply handed back through the event loop
        // reaches names before the checks.
        exchange = CamNamesFormActivate(activated, &addr, &port, &form, names);
        if (exchange) {
            ASSERT_TRUE(PumpUntil([&] { return exchange->Finished(); })) << "exchange did not end";
            for (int i = 0; i < 5; ++i)
                QCoreApplication::processEvents();
        }
    }

    TestRoot root;
    TSettingsStore Ini;
    Prompts prompts;
    QWidget form;
    QLineEdit addr{&form}, port{&form};
    bool activated = false;
    std::vector<std::string> names;
    // Held by the fixture, so the exchange stays alive until the test ends.
    std::shared_ptr<TFetchThread> exchange;
};

TEST_F(CamNamesTest, RepliesBecomeNamesInOrder) {
    // Each case pairs a reply with the names it must give. Lines split at CR LF, and the final !
    // ends the reply. EOF! alone gives none, an extra CR gives an empty name, and blanks and
    // control characters around a name are dropped.
    struct Case {
        std::string reply;
        std::vector<std::string> names;
    } cases[] = {
        {"Lobby\r\nDoor\r\nYard!", {"Lobby", "Door", "Yard"}},
        {"EOF!", {}},
        {"Lobby\r\r\nDoor!", {"Lobby", "", "Door"}},
        {" Gate 1 \t\r\n\x01Gate 2!", {"Gate 1", "Gate 2"}},
    };
    for (const Case& c : cases) {
        // Each case gets a new server that answers once, and the settings point at it before the
        // activation reads them.
        ScriptedServer server(ScriptedServer::AnswerOnce(c.reply));
        Ini.WriteString("Settings", "SnaporaAddr", "127.0.0.1");
        Ini.WriteString("Settings", "SnaporaPort", std::to_string(server.port));
        // activated is reset, so each case counts as a first activation.
        activated = false;
        names.clear();
        Activate();
        ASSERT_NE(exchange, nullptr);
        // The request that was sent, as the server received it.
        EXPECT_EQ(server.Received(), "GET CAMNAMES!");
        EXPECT_EQ(names, c.names) << c.reply;
        // The port field shows the port read from the settings.
        EXPECT_EQ(port.text().toInt(), server.port);
    }
}

TEST_F(CamNamesTest, OnlyTheFirstActivationAsks) {
    ScriptedServer server(ScriptedServer::AnswerOnce("A\r\nB!"));
    Ini.WriteString("Settings", "SnaporaAddr", "127.0.0.1");
    Ini.WriteString("Settings", "SnaporaPort", std::to_string(server.port));
    Activate();
    ASSERT_EQ(names.size(), 2u);
    addr.setText("10.1.1.1");
    port.setText("4000");
    // activated is now set, so this call starts nothing and leaves the fields and names as they
    // are.
    EXPECT_EQ(CamNamesFormActivate(activated, &addr, &port, &form, names), nullptr);
    EXPECT_EQ(addr.text(), "10.1.1.1");
    EXPECT_EQ(port.text(), "4000");
    EXPECT_EQ(names.size(), 2u);
}

TEST_F(CamNamesTest, NothingStoredShowsTheDefaults) {
    LoadCamServerFields(Ini, &addr, &port);
    exchange = CamNamesFormActivate(activated, &addr, &port, &form, names);
    EXPECT_EQ(addr.text(), "127.0.0.1");
    EXPECT_EQ(port.text(), "3333");
    // An exchange still starts toward the defaults; Terminate ends it, since no server is set up
    // for it here.
    EXPECT_NE(exchange, nullptr);
    if (exchange)
        exchange->Terminate();
    EXPECT_TRUE(prompts.shown.empty());
}

TEST_F(CamNamesTest, APortThatIsNotANumberIsShownAndNothingIsSent) {
    Ini.WriteString("Settings", "SnaporaPort", "33x");
    Activate();
    // The bad port stops the call before any exchange, yet activated is set, so a later activation
    // would not ask again.
    EXPECT_EQ(exchange, nullptr);
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].text, "'33x' is not a valid integer value");
    EXPECT_TRUE(activated);
}

TEST_F(CamNamesTest, AnUnreachableServerLeavesTheListEmptyAndSaysNothing) {
    // Bound but not listening, so a connection is refused; the address stays at its default,
    // loopback.
    const TestPort closedPort = TestPort::Refusing();
    Ini.WriteString("Settings", "SnaporaPort", closedPort.text());
    Activate();
    ASSERT_NE(exchange, nullptr);
    EXPECT_TRUE(names.empty());
    EXPECT_TRUE(prompts.shown.empty());
}

TEST_F(CamNamesTest, AReplyAfterTheFormHasGoneIsDropped) {
    ScriptedServer server(ScriptedServer::AnswerOnce("Lobby!"));
    Ini.WriteString("Settings", "SnaporaPort", std::to_string(server.port));
    // The parent form is deleted while the exchange runs, and the reply that comes afterwards must
    // not reach names.
    auto* gone = new QWidget;
    LoadCamServerFields(Ini, &addr, &port);
    exchange = CamNamesFormActivate(activated, &addr, &port, gone, names);
    ASSERT_NE(exchange, nullptr);
    delete gone;
    ASSERT_TRUE(PumpUntil([&] { return exchange->Finished(); }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(names.empty());
}

TEST(CamNameReplies, ShortRepliesAreIgnored) {
    std::vector<std::string> names{"Kept"};
    // Replies that give no names ("!", empty, EOF!) leave the list as it is; names are appended
    // after what the list already holds.
    AddCamNames("!", names);
    AddCamNames("", names);
    AddCamNames("EOF!", names);
    EXPECT_EQ(names, std::vector<std::string>{"Kept"});
    AddCamNames("X!", names);
    EXPECT_EQ(names, (std::vector<std::string>{"Kept", "X"}));
}

// ---------------------------------------------------------------------------------------------------
// The viewer folder

TEST(ViewerFolder, FoundOnlyForAnExecutableViewerInAnAbsoluteFolder) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string folder = dir.path().toStdString();
    QLineEdit field;
    QLabel label;
    // The label updates only on textChanged, and setting the same text emits nothing, so the
    // checks below alternate between the folder with and without a trailing slash.
    QObject::connect(&field, &QLineEdit::textChanged, [&] { CheckViewerFolder(&field, &label); });

    field.setText(dir.path());
    // The folder exists but does not hold a viewer yet.
    EXPECT_EQ(label.text(), "Not found.");

    const std::string viewer = folder + "/panomira";
    {
        std::FILE* f = std::fopen(viewer.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("#!/bin/sh\n", f);
        std::fclose(f);
    }
    ::chmod(viewer.c_str(), 0644);
    field.setText(dir.path() + "/");
    EXPECT_EQ(label.text(), "Not found."); // not executable
    ::chmod(viewer.c_str(), 0755);
    field.setText(dir.path());
    EXPECT_EQ(label.text(), "Found.");
    field.setText(dir.path() + "/");
    EXPECT_EQ(label.text(), "Found.");
    // Empty, relative and missing folders are all refused.
    EXPECT_FALSE(ViewerFound(""));
    EXPECT_FALSE(ViewerFound("relative/dir"));
    EXPECT_FALSE(ViewerFound(folder + "/missing"));

    ::unlink(viewer.c_str());
    ::mkdir(viewer.c_str(), 0755); // a folder of that name is no viewer
    // A directory named like the viewer, even an executable one, is not a viewer; the doubled
    // slash is new text, so the label is checked again.
    field.setText(dir.path() + "//");
    EXPECT_EQ(label.text(), "Not found.");
}

TEST(ViewerFolder, BrowseOpensAtTheFieldAndTakesTheChosenFolder) {
    Prompts prompts;
    QTemporaryDir dir;
    QLineEdit field;
    QLabel label;
    QObject::connect(&field, &QLineEdit::textChanged, [&] { CheckViewerFolder(&field, &label); });
    // The browser starts at the field's text, and an empty answer leaves the field alone.
    field.setText("/opt/old");
    prompts.browseAnswer = "";
    BrowseViewerFolder(nullptr, &field);
    EXPECT_EQ(prompts.browseStart, "/opt/old");
    EXPECT_EQ(field.text(), "/opt/old");

    const std::string viewer = dir.path().toStdString() + "/panomira";
    std::FILE* f = std::fopen(viewer.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    ::chmod(viewer.c_str(), 0755);
    prompts.browseAnswer = dir.path();
    // The chosen folder is written into the field, whose textChanged updates the label.
    BrowseViewerFolder(nullptr, &field);
    EXPECT_EQ(field.text(), dir.path());
    EXPECT_EQ(label.text(), "Found.");
}

// ---------------------------------------------------------------------------------------------------
// The scanner buttons, on the simulated scanner SDK

class ScannerButtonsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The simulator logs its calls to a file under the test root, and a scenario holding only
        // the log line is written before every test.
        log = root.at("/scanw-calls.log");
        Scenario("");
    }
    // The wrapper is released here, before the fixture's members go, while the driver and scenario
    // variables are still set and the root still exists.
    void TearDown() override { devScanShell.reset(); }
    // The scenario file of the simulator, with the call log always on.
    void Scenario(const std::string& lines) { std::ofstream(scenarioFile) << "log=" << log << "\n" << lines; }
    std::string Calls() { return ReadWholeFile(log); }
    // Makes the form's wrapper as the first button would, without the SDK's start-up pause.
    void MakeWrapper() {
        // FormScanShell creates the wrapper; the start-up wait is set to zero afterwards so the
        // test need not sit through it.
        FormScanShell(devScanShell);
        devScanShell->InitWait = std::chrono::milliseconds(0);
    }

    TestRoot root;
    // Declared after root, whose path it uses; the guards below are made after both, so they point
    // the simulator at this test's scenario.
    const std::string scenarioFile = root.at("/scanw-scenario.txt");
    const EnvGuard drivers{"KIOVAHUB_DRIVERS", SimDir()};
    const EnvGuard scenario{"KIOVAHUB_SCANW_SCENARIO", scenarioFile};
    std::string log;
    std::shared_ptr<TScanShellLow> devScanShell;
    QWidget form;
};

TEST_F(ScannerButtonsTest, CalibrateAndCleanRunOnOneWrapperMadeAtFirstUse) {
    ASSERT_EQ(devScanShell, nullptr);
    // Calibrate makes the wrapper when none exists, in interactive mode, and Clean then uses that
    // same wrapper.
    ScannerCalibrate(devScanShell);
    ASSERT_NE(devScanShell, nullptr);
    EXPECT_TRUE(devScanShell->Interactive);
    TScanShellLow* first = devScanShell.get();
    ScannerClean(devScanShell);
    EXPECT_EQ(devScanShell.get(), first);
    const std::string calls = Calls();
    const auto calibrate = calls.find("CalibrateScanner");
    // Clean is looked for after the calibrate entry, so finding it shows the order of the calls.
    const auto clean = calls.find("Clean", calibrate == std::string::npos ? 0 : calibrate + 1);
    EXPECT_NE(calibrate, std::string::npos) << calls;
    EXPECT_NE(clean, std::string::npos) << calls;
}

TEST_F(ScannerButtonsTest, TestScanShowsThePictureAndLinesWithTheDevicesRegion) {
    // The literal is split after \x89 because a hex escape takes every hex digit that follows;
    // written together, \x89E would be one character.
    Scenario("state_usa=-15\nstate_canada=7\nNameFirst=REN\xC3\x89"
             "E\n");
    MakeWrapper();
    bool sawHourglass = false;
    ModalScript script;
    script.Then([&](QWidget* w) {
        auto* t = qobject_cast<TfrmTestImage*>(w);
        ASSERT_NE(t, nullptr);
        // Read while the window is open: the form shows the wait cursor during the test scan.
        sawHourglass = form.cursor().shape() == Qt::WaitCursor;
        EXPECT_EQ(t->windowTitle(), "Test Image");
        EXPECT_EQ(t->Image1->pos(), QPoint(0, 0));
        EXPECT_EQ(t->Image1->size(), QSize(1080, 660));
        EXPECT_FALSE(t->Image1->pixmap().isNull());
        EXPECT_EQ(t->width(), 1080);
        // The window is as wide as the picture and as tall as the picture plus the button panel
        // under it.
        EXPECT_EQ(t->height(), 660 + TfrmTestImage::PanelHeight);
        EXPECT_EQ(t->Panel1->geometry(), QRect(0, 660, 1080, TfrmTestImage::PanelHeight));
        ASSERT_EQ(t->ListBox1->count(), 14);
        EXPECT_EQ(t->ListBox1->item(0)->text(), QString::fromUtf8("First Name=REN\xC3\x89"
                                                                  "E"));
        EXPECT_EQ(t->ListBox1->item(6)->text(), "State=IL");
        EXPECT_TRUE(t->Button1->isDefault());
        Click(t->Button1);
    });
    // The last argument is the region: the wrapper keeps it as DefaultRegion, and the log shows
    // region 1 set and region 0 never set.
    ScannerTestScan(&form, devScanShell, 1);
    EXPECT_TRUE(script.AllRan());
    EXPECT_TRUE(sawHourglass);
    EXPECT_EQ(form.cursor().shape(), Qt::ArrowCursor);
    EXPECT_EQ(devScanShell->DefaultRegion, 1);
    // Canada is asked first and read; USA is never tried.
    const std::string calls = Calls();
    EXPECT_NE(calls.find("SetRegion 1"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("SetRegion 0"), std::string::npos) << calls;
}

TEST_F(ScannerButtonsTest, AFailingFirstScanShowsAnEmptyWindowAndTheCursorReturns) {
    // A scenario in which the scan is not valid.
    Scenario("valid=no\n");
    MakeWrapper();
    // A cursor other than the arrow, so the final check shows that the form's own cursor is
    // restored rather than reset.
    form.setCursor(Qt::PointingHandCursor);
    ModalScript script;
    script.Then([&](QWidget* w) {
        auto* t = qobject_cast<TfrmTestImage*>(w);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(form.cursor().shape(), Qt::WaitCursor);
        // A failed scan leaves no picture and no lines; the window keeps its minimum width and
        // only the panel's height.
        EXPECT_TRUE(t->Image1->pixmap().isNull());
        EXPECT_EQ(t->ListBox1->count(), 0);
        EXPECT_EQ(t->width(), TfrmTestImage::MinClientWidth);
        EXPECT_EQ(t->height(), TfrmTestImage::PanelHeight);
        Click(t->Button1);
    });
    ScannerTestScan(&form, devScanShell, 0);
    EXPECT_TRUE(script.AllRan());
    EXPECT_EQ(form.cursor().shape(), Qt::PointingHandCursor);
}

} // namespace
