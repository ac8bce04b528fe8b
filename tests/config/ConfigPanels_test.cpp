// The configuration form shows the panels a model's row lists, whatever its number: this program
// registers a model row of its own, which the form has never heard of.
#include "ConfigFixture.h"

#include "devices/DeviceModels.h"

#include <QGroupBox>
#include <QLabel>

namespace {

constexpr int kOwnModel = 15;

const TDeviceModelRegistration ownModel({
    .Model = static_cast<TZEVModel>(kOwnModel),
    .Name = "Panel probe",
    .Build = TModelBuild::Desktop,
    .Panels = {TConfigPanel::SigPad, TConfigPanel::CaptureDriver},
});

} // namespace

TEST_F(ConfigTest, AModelShowsThePanelsItsRowLists) {
    TfrmKiovaConfig& f = Open();
    Click(f.Button1);
    ASSERT_NE(f.CurDev, nullptr);

    struct Case {
        QString item;
        std::vector<QWidget*> shown;
    } cases[] = {
        {"Panel probe (model 15)", {f.pnlSigPad, f.cbVFWlist}},
        // Another model between two choices of the probe: what the probe shows is its own.
        {"Magtek Intellistripe 380 (model 1)", {f.Label5, f.cbInstanceName, f.leISTimeout}},
        {"Panel probe (model 15)", {f.pnlSigPad, f.cbVFWlist}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(Choose(f.cbDeviceTypeSorted, c.item)) << c.item.toStdString();
        for (QWidget* w : std::vector<QWidget*>{f.Label5, f.cbInstanceName, f.leISTimeout, f.gbScanShell,
                                                f.pnlSigPad, f.cbPrint, f.cbPrinter, f.cbVFWlist}) {
            const bool listed = std::find(c.shown.begin(), c.shown.end(), w) != c.shown.end();
            EXPECT_EQ(Shown(w, f), listed) << c.item.toStdString() << ": " << w->metaObject()->className();
        }
    }
    EXPECT_EQ(static_cast<int>(f.CurDev->Model), kOwnModel);
}
