// The diagnostics panel and the A/B panel as widgets, offscreen: what each state shows, what each
// control calls, the clipboard; and pictures of both panels in each state (PNG files under the
// build tree's screenshots/ folder) for people to look at.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QLabel>
#include <QMainWindow>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QToolBar>
#include <QVBoxLayout>

#include "App/Diagnostics/ABPreviewControls.h"
#include "App/Diagnostics/DiagnosticsView.h"
#include "App/Shell/SettingsToolbar.h"
#include "App/Shell/SettingsView.h"
#include "App/Shell/StatusPill.h"
#include "FakePanelModel.h"
#include "FakeShellModel.h"
#include "picture_contents.h"
#include "qt_test_support.h"

#ifndef NUVRO_SCREENSHOT_DIR
#error "NUVRO_SCREENSHOT_DIR names the folder for the pictures"
#endif

namespace nv::app {
namespace {

using shell::test::shown;
using shell::test::spin;
using shell::test::str;
using K = ABPreviewState::Kind;

// Only the microphone and driver results vary; the other three checks pass. The overall result
// turns to "fail" when either of the two is "fail", while "skip" leaves it at "pass". So
// sampleReport("skip", "pass") yields an overall pass with one check that never ran, the case the
// panel words differently from a full pass.
DiagnosticsReport sampleReport(const std::string& micStatus, const std::string& driverStatus) {
  DiagnosticsReport r{"nuvro.diagnostics/1", "2026-12-18T02:30:00Z", "pass", {}, {}};
  r.checks = {
      {"mic_live", "Microphone", micStatus,
       micStatus == "skip" ? "No microphone access, so the level was not measured."
                           : "Peak level -23 dBFS over 2 s from Built-in Microphone."},
      {"driver", "Nuvro driver", driverStatus,
       driverStatus == "fail" ? "Nuvro Microphone is not present in the audio server."
                              : "Nuvro Microphone is present."},
      {"broker", "Audio broker", "pass", "The rings are attached."},
      {"models", "Models", "pass", "Nuvro Wiener (built-in) loads and runs."},
      {"preset_ready", "Selected preset", "pass", "wiener is ready."},
  };
  // The system block is the same for every report, so two reports from this helper differ only in
  // the first two checks and the overall result.
  r.system = {"12", "Debian GNU/Linux 12", "wiener", "0.1.0"};
  if (micStatus == "fail" || driverStatus == "fail") r.overall = "fail";
  return r;
}

TEST(DiagnosticsViewWidget, BeforeARunOnlyTheButtonAndTheIntro) {
  test::FakePanelModel model;
  DiagnosticsView view(model);
  view.show();
  const auto& p = view.parts();
  EXPECT_EQ(str(p.run->text()), "Run diagnostics");
  EXPECT_TRUE(p.run->isEnabled());
  EXPECT_TRUE(shown(p.intro));
  // A braced list in a range-for must deduce one element type, hence the casts to QWidget*; p.list
  // needs none.
  for (QWidget* w : {static_cast<QWidget*>(p.verdict), p.list, static_cast<QWidget*>(p.remedy),
                     static_cast<QWidget*>(p.divider), static_cast<QWidget*>(p.copy)})
    EXPECT_FALSE(shown(w));
  QTest::mouseClick(p.run, Qt::LeftButton);
  // Comparing the whole list, not just its last entry, also proves that building and showing the
  // view called nothing on the model.
  EXPECT_EQ(model.actions, std::vector<std::string>{"runDiagnostics"});

  // The test supplies the running state itself through model.set, so the click's call and the
  // view's reaction to new state are checked separately.
  DiagnosticsPanelSnapshot running;
  running.diagnosticsRunning = true;
  model.set(running);
  EXPECT_EQ(str(p.run->text()), "Running\u2026");
  // The recorded list still holds the one entry from the first click, so a size of 1 means this
  // second click added nothing.
  QTest::mouseClick(p.run, Qt::LeftButton);
  EXPECT_EQ(model.actions.size(), 1u) << "a disabled button ignores clicks";
  EXPECT_TRUE(shown(p.intro));
}

TEST(DiagnosticsViewWidget, ReportRowsRemedyAndCopy) {
  test::FakePanelModel model;
  DiagnosticsView view(model);
  view.show();
  DiagnosticsPanelSnapshot s;
  s.diagnostics = sampleReport("pass", "fail");
  model.set(s);
  const auto& p = view.parts();
  EXPECT_FALSE(shown(p.intro));
  EXPECT_EQ(str(p.verdict->text()), "Problems found");
  // An assertion that ends the test here keeps the indexing below from reading past the rows. Five
  // is the number of checks sampleReport builds, in the same order: row 0 is the microphone, row 1
  // the driver.
  ASSERT_EQ(p.rows.size(), 5u);
  EXPECT_EQ(str(p.rows[0].icon->property("symbol").toString()), "checkmark.circle.fill");
  EXPECT_EQ(str(p.rows[1].icon->property("symbol").toString()), "xmark.circle.fill");
  EXPECT_EQ(str(p.rows[1].label->text()), "Nuvro driver");
  EXPECT_EQ(str(p.rows[1].detail->text()), "Nuvro Microphone is not present in the audio server.");
  ASSERT_TRUE(shown(p.remedy));
  EXPECT_EQ(str(p.remedyButton->text()), "Repair driver");
  QTest::mouseClick(p.remedyButton, Qt::LeftButton);
  EXPECT_EQ(model.actions, std::vector<std::string>{"install 0"});

  // The snapshot is reused from step to step, so each flag is put back to false before the next is
  // raised. Otherwise the installing step would also carry uninstalling, and a disabled button
  // would not show which flag caused it.
  s.uninstalling = true;  // the same report while an uninstall runs
  model.set(s);
  EXPECT_EQ(str(p.remedyButton->text()), "Repair driver");
  EXPECT_FALSE(p.remedyButton->isEnabled());
  s.uninstalling = false;
  // Both operations disable the button, but only the install changes its caption.
  s.installing = true;
  model.set(s);
  EXPECT_EQ(str(p.remedyButton->text()), "Installing\u2026");
  EXPECT_FALSE(p.remedyButton->isEnabled());

  s.installing = false;
  // With the driver now passing and the microphone skipped, the same remedy button must change
  // both its caption and what it calls.
  s.diagnostics = sampleReport("skip", "pass");
  model.set(s);
  EXPECT_EQ(str(p.rows[0].icon->property("symbol").toString()), "minus.circle.fill");
  EXPECT_EQ(str(p.remedyButton->text()), "Open Privacy Settings");
  QTest::mouseClick(p.remedyButton, Qt::LeftButton);
  // Only the last entry is compared because "install 0" from the earlier click is still in the
  // list.
  EXPECT_EQ(model.actions.back(), "privacy");

  // Putting other text on the clipboard first means a copy button that does nothing fails the
  // comparison below, instead of passing on leftover content.
  QGuiApplication::clipboard()->setText("something else");
  QTest::mouseClick(p.copy, Qt::LeftButton);
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  ASSERT_NE(data, nullptr);
  // The expected text comes from encoding the same report, so this checks that the copy is
  // complete and unaltered, not what the encoding looks like.
  EXPECT_EQ(str(data->text()), DiagnosticsMapper::encode(*s.diagnostics));
  EXPECT_EQ(data->formats(), QStringList{"text/plain"}) << "exactly one plain-text item";

  // The remedy was visible a step ago, so this proves that it is taken away again, not merely
  // absent at the start.
  s.diagnostics = sampleReport("pass", "pass");
  model.set(s);
  EXPECT_FALSE(shown(p.remedy));
  EXPECT_EQ(str(p.verdict->text()), "All checks passed");
}

TEST(ABPreviewControlsWidget, EachStateShowsItsLayoutAndControlsCallTheModel) {
  test::FakePanelModel model;
  ABPreviewControls view(model);
  view.show();
  const auto& p = view.parts();
  // Visibility must equal "is this the wanted layout" for each index, so a missing layout and an
  // extra one both fail: with recording and ready both showing, only(L::recording) returns false
  // on reaching ready. Layout values must match the positions in p.layout. The headline has to be
  // visible in each state.
  const auto only = [&](ABPanelView::Layout l) {
    for (size_t i = 0; i < p.layout.size(); ++i)
      if (shown(p.layout[i]) != (i == size_t(l))) return false;
    return shown(p.headline);
  };
  using L = ABPanelView::Layout;
  EXPECT_TRUE(only(L::idle));
  // Clicks in this test are not checked where they happen. They pile up in model.actions and are
  // compared as one sequence at the end, so adding, removing or moving a click means changing that
  // list too.
  QTest::mouseClick(p.record, Qt::LeftButton);

  DiagnosticsPanelSnapshot s;
  s.abState = ABPreviewState::of(K::recording);
  model.set(s);
  EXPECT_TRUE(only(L::recording));
  EXPECT_FALSE(p.stop->isEnabled());
  EXPECT_EQ(str(p.stop->text()), "Stop && hear it") << "a literal ampersand, not a mnemonic";
  EXPECT_TRUE(p.cancel->isEnabled());
  EXPECT_EQ(p.progress->value(), 0);
  EXPECT_EQ(str(p.clock->text()), "0:00 / 0:15");
  s.abElapsed = 1.0;
  s.abCanStop = true;
  model.set(s);
  EXPECT_TRUE(p.stop->isEnabled());
  // No new state is set between these two clicks, so Stop and Cancel are both exercised from the
  // same recording state.
  QTest::mouseClick(p.stop, Qt::LeftButton);
  QTest::mouseClick(p.cancel, Qt::LeftButton);
  s.abElapsed = 15.0;
  model.set(s);
  // Fifteen seconds is the full length in the clock text "0:15". Comparing with maximum() keeps
  // the test independent of the scale the bar uses.
  EXPECT_EQ(p.progress->value(), p.progress->maximum());

  s.abState = ABPreviewState::of(K::processing);
  model.set(s);
  EXPECT_TRUE(only(L::processing));

  s.abState = ABPreviewState::of(K::ready);
  model.set(s);
  EXPECT_TRUE(only(L::ready));
  EXPECT_EQ(str(p.play->text()), "Play");
  EXPECT_EQ(str(p.switchLabel->text()), "Raw");
  // Play and Stop are one button here whose caption follows abPlaying; p.stop is a different
  // button, used while recording.
  QTest::mouseClick(p.play, Qt::LeftButton);
  s.abPlaying = true;
  model.set(s);
  EXPECT_EQ(str(p.play->text()), "Stop");
  QTest::mouseClick(p.denoised, Qt::LeftButton);
  // The model state is brought into line with the click, and the label is then expected to follow
  // abDenoised.
  s.abDenoised = true;
  model.set(s);
  EXPECT_TRUE(p.denoised->isChecked());
  EXPECT_EQ(str(p.switchLabel->text()), "Denoised");
  QTest::mouseClick(p.runAgain, Qt::LeftButton);

  // abPlaying and abDenoised are still true from the step before, so this also checks that they do
  // not keep the ready layout on screen.
  s.abState = ABPreviewState::of(K::updateNeeded);
  model.set(s);
  EXPECT_TRUE(only(L::updateNeeded));

  s.abState = ABPreviewState::error("too_short");
  model.set(s);
  EXPECT_TRUE(only(L::error));
  // The expected text is looked up by the same code, so the wording can change without breaking
  // this test.
  EXPECT_EQ(str(p.error->text()), ABPreviewState::message("too_short"));
  QTest::mouseClick(p.tryAgain, Qt::LeftButton);

  // Seven clicks give seven entries. The two closing "reset" entries come from Run again and Try
  // again, which make the same call.
  EXPECT_EQ(model.actions, (std::vector<std::string>{"run", "stop", "cancel", "toggle",
                                                     "denoised 1", "reset", "reset"}));
}

using shell::test::PictureContents;

// Saves the picture; returns what it shows.
PictureContents save(QWidget* w, const std::string& name) {
  // Saving a picture does not create missing folders, so the folder and its parents are made
  // first; one that already exists is fine.
  QDir().mkpath(NUVRO_SCREENSHOT_DIR);
  const QString path = QString(NUVRO_SCREENSHOT_DIR) + "/" +
                       shell::test::screenshotFile(QString::fromStdString(name));
  spin();
  // The fatal ASSERT form cannot be used in a function that returns a value. A failed write is
  // therefore recorded as a test failure, and the contents are still returned for checking, since
  // they are read from the widget and not from the file.
  EXPECT_TRUE(w->grab().save(path, "PNG")) << path.toStdString();
  return PictureContents(w);
}

// Each panel on a white card the width of the Settings window's form.
template <typename Panel>
PictureContents shoot(const std::string& name, const DiagnosticsPanelSnapshot& s) {
  // The model is declared before the card so that it is destroyed after it: the card deletes its
  // child panel while the model still exists.
  test::FakePanelModel model;
  // The state is in place before the panel is built, so these pictures test what a panel shows
  // from construction, whereas the widget tests above go through model.set.
  model.state = s;
  QWidget card;
  card.setAutoFillBackground(true);
  QPalette pal = card.palette();
  pal.setColor(QPalette::Window, Qt::white);
  card.setPalette(pal);
  auto* layout = new QVBoxLayout(&card);
  layout->setContentsMargins(16, 14, 16, 14);
  layout->addWidget(new Panel(model, &card));
  card.show();
  spin();
  // The height the wrapped texts need at the form's width.
  const int height =
      layout->hasHeightForWidth() ? layout->totalHeightForWidth(480) : card.sizeHint().height();
  // The fixed width leaves the panel 448 pixels, 480 less the two side margins of 16, so the
  // height has to be worked out for that width before the size is locked.
  card.setFixedSize(480, height);
  // The card is destroyed on return while the caller goes on using the result, so the result must
  // not depend on live widgets.
  return save(&card, name);
}

TEST(PanelScreenshots, DiagnosticsAndPreviewInEachState) {
  const std::string intro = "Run diagnostics to check your microphone, driver, broker, and models.";
  // A report's picture shows each check's label and detail.
  const auto report = [](const std::string& mic, const std::string& driver,
                         std::vector<std::string> texts) {
    // The loop reads a data member of a temporary report, which keeps the whole report alive until
    // the loop ends. Turning checks into an accessor that returns a reference would lose that in
    // language versions before C++23. Five checks add ten texts, so a caller passing one verdict
    // gets eleven back.
    for (const auto& check : sampleReport(mic, driver).checks) {
      texts.push_back(check.label);
      texts.push_back(check.detail);
    }
    return texts;
  };
  // One row per picture: name is the file name and the label in failure messages, set edits a
  // fresh snapshot, and expected lists the texts, then the controls with whether each is enabled.
  struct Shot {
    std::string name;
    std::function<void(DiagnosticsPanelSnapshot&)> set;
    shell::test::Expected expected;
  };
  const std::vector<Shot> diagnostics = {
      {"diagnostics-empty", [](auto&) {}, {{intro}, {{"Run diagnostics", true}}}},
      {"diagnostics-running", [](auto& s) { s.diagnosticsRunning = true; },
       {{intro}, {{"Running\u2026", false}}}},
      {"diagnostics-pass", [](auto& s) { s.diagnostics = sampleReport("pass", "pass"); },
       {report("pass", "pass", {"All checks passed"}),
        {{"Run diagnostics", true}, {"Copy report", true}}}},
      {"diagnostics-repair", [](auto& s) { s.diagnostics = sampleReport("pass", "fail"); },
       {report("pass", "fail",
               {"Problems found",
                "The driver or its background services are missing. Repairing reinstalls both."}),
        {{"Repair driver", true}, {"Run diagnostics", true}, {"Copy report", true}}}},
      {"diagnostics-permission", [](auto& s) { s.diagnostics = sampleReport("skip", "pass"); },
       {report("skip", "pass",
               {"Couldn\u2019t check everything",
                "macOS hasn\u2019t granted Nuvro access to your microphone. That is a permission "
                "macOS holds, not something Nuvro can grant itself."}),
        {{"Open Privacy Settings", true}, {"Run diagnostics", true}, {"Copy report", true}}}},
      {"diagnostics-silent-running",
       [](auto& s) {
         // A report and a running check together: the old report stays on screen with its remedy
         // and copy buttons usable, and only the run button is disabled.
         s.diagnostics = sampleReport("fail", "pass");
         s.diagnosticsRunning = true;
       },
       {report("fail", "pass",
               {"Problems found",
                "Nuvro didn\u2019t hear anything. Check that your microphone isn\u2019t muted, "
                "that the right input is selected, and that Nuvro still has microphone access "
                "\u2014 then speak while the test runs."}),
        {{"Open Privacy Settings", true}, {"Running\u2026", false}, {"Copy report", true}}}},
  };
  const std::string speak = "Speak naturally \u2014 stop whenever you\u2019re ready.";
  const std::string flip = "Flip the switch while it loops to compare raw vs denoised.";
  const std::vector<Shot> preview = {
      {"preview-idle", [](auto&) {}, {{kABHeadline}, {{"Record my voice", true}}}},
      {"preview-recording-start",
       [](auto& s) {
         s.abState = ABPreviewState::of(K::recording);
         // 0.4 seconds still reads "0:00", and with abCanStop left alone Stop is disabled while
         // Cancel works.
         s.abElapsed = 0.4;
       },
       {{kABHeadline, speak, "0:00 / 0:15"}, {{"Stop && hear it", false}, {"Cancel", true}}}},
      {"preview-recording",
       [](auto& s) {
         s.abState = ABPreviewState::of(K::recording);
         // The clock drops the fraction instead of rounding: 7.9 seconds shows as "0:07", not
         // "0:08".
         s.abElapsed = 7.9;
         s.abCanStop = true;
       },
       {{kABHeadline, speak, "0:07 / 0:15"}, {{"Stop && hear it", true}, {"Cancel", true}}}},
      {"preview-processing", [](auto& s) { s.abState = ABPreviewState::of(K::processing); },
       {{kABHeadline, "Processing\u2026"}, {}}},
      {"preview-ready", [](auto& s) { s.abState = ABPreviewState::of(K::ready); },
       {{kABHeadline, flip, "Raw"}, {{"Play", true}, {"Run again", true}}}},
      {"preview-ready-playing-denoised",
       [](auto& s) {
         s.abState = ABPreviewState::of(K::ready);
         s.abPlaying = true;
         s.abDenoised = true;
       },
       {{kABHeadline, flip, "Denoised"}, {{"Stop", true}, {"Run again", true}}}},
      {"preview-update-needed", [](auto& s) { s.abState = ABPreviewState::of(K::updateNeeded); },
       {{kABHeadline, "Update needed \u2014 the daemon is out of date."}, {}}},
      {"preview-error", [](auto& s) { s.abState = ABPreviewState::error("silent"); },
       {{kABHeadline, ABPreviewState::message("silent")}, {{"Try again", true}}}},
  };
  // The loop goes over pointers, which avoids copying the tables and lets the address tell below
  // which panel to build.
  for (const auto* shots : {&diagnostics, &preview}) {
    // The expectations of the whole table are gathered before the first picture is checked, so
    // each check receives the same complete list, its own entry included. The pointers stay valid
    // because the tables are const.
    std::vector<const shell::test::Expected*> set;
    for (const Shot& shot : *shots) set.push_back(&shot.expected);
    for (const Shot& shot : *shots) {
      SCOPED_TRACE(shot.name);
      // A new snapshot for each shot keeps one picture's flags from leaking into the next.
      DiagnosticsPanelSnapshot s;
      shot.set(s);
      // The panel type is a template argument, fixed at compile time, so the choice needs two
      // calls; both return the same type.
      const PictureContents picture = shots == &diagnostics
                                          ? shoot<DiagnosticsView>(shot.name, s)
                                          : shoot<ABPreviewControls>(shot.name, s);
      shell::test::expectPicture(picture, shot.expected, set);
    }
  }
}

// The Settings window's Audio tab with both panels in their sections, a report shown and a take
// ready to play.
TEST(PanelScreenshots, SettingsAudioTabHostsBothPanels) {
  // The models and the toolbar controller are declared before the window, so they outlive the
  // widgets in it that were built on them.
  shell::FakeShellModel shellModel;
  shell::FakeLoginItem login;
  test::FakePanelModel panels;
  panels.state.diagnostics = sampleReport("pass", "pass");
  panels.state.abState = ABPreviewState::of(K::ready);
  shell::SettingsToolbarController toolbar(shellModel);
  QMainWindow window;
  shell::SettingsPanels hosted;
  // These factories ignore the shell model they are handed and build the panels on the fake panel
  // model, captured by reference. The parent passed in takes ownership of each new panel.
  hosted.preview = [&](shell::ShellModel&, QWidget* parent) -> QWidget* {
    return new ABPreviewControls(panels, parent);
  };
  hosted.diagnostics = [&](shell::ShellModel&, QWidget* parent) -> QWidget* {
    return new DiagnosticsView(panels, parent);
  };
  auto* view = new shell::SettingsView(shellModel, toolbar.selection(), login, std::string("0.1.0"),
                                       hosted, &window);
  window.setCentralWidget(view);
  toolbar.attach(&window);
  // The toolbar's height is added on top so that it does not eat into the 640 pixels meant for the
  // content.
  window.resize(460, 640 + toolbar.toolbar()->sizeHint().height());
  window.show();
  // The Audio tab has to be selected before the picture is taken, because the texts and buttons
  // checked below belong to it.
  toolbar.select(shell::SettingsTab::Audio);
  const PictureContents picture = save(&window, "settings-audio-panels");
  for (const char* text : {"Preview", "Diagnostics", kABHeadline, "All checks passed"})
    EXPECT_TRUE(picture.shows(text));
  for (const char* caption : {"Play", "Run again", "Run diagnostics", "Copy report"})
    EXPECT_TRUE(picture.control(caption, true));
  // Both panels sit in the Audio tab's sections, preview first.
  const auto& sections = view->parts().sections[size_t(shell::SettingsTab::Audio)];
  // The test stops here on a wrong count, since both sections are indexed next. The searches below
  // go through all descendants, so a panel may sit at any depth inside its section.
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_FALSE(sections[0]->findChildren<ABPreviewControls*>().isEmpty());
  EXPECT_FALSE(sections[1]->findChildren<DiagnosticsView*>().isEmpty());
}

}  // namespace
}  // namespace nv::app
