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
  for (QWidget* w : {static_cast<QWidget*>(p.verdict), p.list, static_cast<QWidget*>(p.remedy),
                     static_cast<QWidget*>(p.divider), static_cast<QWidget*>(p.copy)})
    EXPECT_FALSE(shown(w));
  QTest::mouseClick(p.run, Qt::LeftButton);
  EXPECT_EQ(model.actions, std::vector<std::string>{"runDiagnostics"});

  DiagnosticsPanelSnapshot running;
  running.diagnosticsRunning = true;
  model.set(running);
  EXPECT_EQ(str(p.run->text()), "Running\u2026");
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
  ASSERT_EQ(p.rows.size(), 5u);
  EXPECT_EQ(str(p.rows[0].icon->property("symbol").toString()), "checkmark.circle.fill");
  EXPECT_EQ(str(p.rows[1].icon->property("symbol").toString()), "xmark.circle.fill");
  EXPECT_EQ(str(p.rows[1].label->text()), "Nuvro driver");
  EXPECT_EQ(str(p.rows[1].detail->text()), "Nuvro Microphone is not present in the audio server.");
  ASSERT_TRUE(shown(p.remedy));
  EXPECT_EQ(str(p.remedyButton->text()), "Repair driver");
  QTest::mouseClick(p.remedyButton, Qt::LeftButton);
  EXPECT_EQ(model.actions, std::vector<std::string>{"install 0"});

  s.uninstalling = true;  // the same report while an uninstall runs
  model.set(s);
  EXPECT_EQ(str(p.remedyButton->text()), "Repair driver");
  EXPECT_FALSE(p.remedyButton->isEnabled());
  s.uninstalling = false;
  s.installing = true;
  model.set(s);
  EXPECT_EQ(str(p.remedyButton->text()), "Installing\u2026");
  EXPECT_FALSE(p.remedyButton->isEnabled());

  s.installing = false;
  s.diagnostics = sampleReport("skip", "pass");
  model.set(s);
  EXPECT_EQ(str(p.rows[0].icon->property("symbol").toString()), "minus.circle.fill");
  EXPECT_EQ(str(p.remedyButton->text()), "Open Privacy Settings");
  QTest::mouseClick(p.remedyButton, Qt::LeftButton);
  EXPECT_EQ(model.actions.back(), "privacy");

  QGuiApplication::clipboard()->setText("something else");
  QTest::mouseClick(p.copy, Qt::LeftButton);
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(str(data->text()), DiagnosticsMapper::encode(*s.diagnostics));
  EXPECT_EQ(data->formats(), QStringList{"text/plain"}) << "exactly one plain-text item";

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
  const auto only = [&](ABPanelView::Layout l) {
    for (size_t i = 0; i < p.layout.size(); ++i)
      if (shown(p.layout[i]) != (i == size_t(l))) return false;
    return shown(p.headline);
  };
  using L = ABPanelView::Layout;
  EXPECT_TRUE(only(L::idle));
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
  QTest::mouseClick(p.stop, Qt::LeftButton);
  QTest::mouseClick(p.cancel, Qt::LeftButton);
  s.abElapsed = 15.0;
  model.set(s);
  EXPECT_EQ(p.progress->value(), p.progress->maximum());

  s.abState = ABPreviewState::of(K::processing);
  model.set(s);
  EXPECT_TRUE(only(L::processing));

  s.abState = ABPreviewState::of(K::ready);
  model.set(s);
  EXPECT_TRUE(only(L::ready));
  EXPECT_EQ(str(p.play->text()), "Play");
  EXPECT_EQ(str(p.switchLabel->text()), "Raw");
  QTest::mouseClick(p.play, Qt::LeftButton);
  s.abPlaying = true;
  model.set(s);
  EXPECT_EQ(str(p.play->text()), "Stop");
  QTest::mouseClick(p.denoised, Qt::LeftButton);
  s.abDenoised = true;
  model.set(s);
  EXPECT_TRUE(p.denoised->isChecked());
  EXPECT_EQ(str(p.switchLabel->text()), "Denoised");
  QTest::mouseClick(p.runAgain, Qt::LeftButton);

  s.abState = ABPreviewState::of(K::updateNeeded);
  model.set(s);
  EXPECT_TRUE(only(L::updateNeeded));

  s.abState = ABPreviewState::error("too_short");
  model.set(s);
  EXPECT_TRUE(only(L::error));
  EXPECT_EQ(str(p.error->text()), ABPreviewState::message("too_short"));
  QTest::mouseClick(p.tryAgain, Qt::LeftButton);

  EXPECT_EQ(model.actions, (std::vector<std::string>{"run", "stop", "cancel", "toggle",
                                                     "denoised 1", "reset", "reset"}));
}

QString save(QWidget* w, const std::string& name) {
  QDir().mkpath(NUVRO_SCREENSHOT_DIR);
  const QString path = QString(NUVRO_SCREENSHOT_DIR) + "/" +
                       shell::test::screenshotFile(QString::fromStdString(name));
  spin();
  EXPECT_TRUE(w->grab().save(path, "PNG")) << path.toStdString();
  return path;
}

// Each panel on a white card the width of the Settings window's form.
template <typename Panel>
void shoot(const std::string& name, const DiagnosticsPanelSnapshot& s) {
  test::FakePanelModel model;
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
  card.setFixedSize(480, height);
  save(&card, name);
}

TEST(PanelScreenshots, DiagnosticsAndPreviewInEachState) {
  DiagnosticsPanelSnapshot s;
  shoot<DiagnosticsView>("diagnostics-empty", s);
  s.diagnosticsRunning = true;
  shoot<DiagnosticsView>("diagnostics-running", s);
  s.diagnosticsRunning = false;
  s.diagnostics = sampleReport("pass", "pass");
  shoot<DiagnosticsView>("diagnostics-pass", s);
  s.diagnostics = sampleReport("pass", "fail");
  shoot<DiagnosticsView>("diagnostics-repair", s);
  s.diagnostics = sampleReport("skip", "pass");
  shoot<DiagnosticsView>("diagnostics-permission", s);
  s.diagnostics = sampleReport("fail", "pass");
  s.diagnosticsRunning = true;
  shoot<DiagnosticsView>("diagnostics-silent-running", s);

  DiagnosticsPanelSnapshot ab;
  shoot<ABPreviewControls>("preview-idle", ab);
  ab.abState = ABPreviewState::of(K::recording);
  ab.abElapsed = 0.4;
  shoot<ABPreviewControls>("preview-recording-start", ab);
  ab.abElapsed = 7.9;
  ab.abCanStop = true;
  shoot<ABPreviewControls>("preview-recording", ab);
  ab.abState = ABPreviewState::of(K::processing);
  shoot<ABPreviewControls>("preview-processing", ab);
  ab.abState = ABPreviewState::of(K::ready);
  shoot<ABPreviewControls>("preview-ready", ab);
  ab.abPlaying = true;
  ab.abDenoised = true;
  shoot<ABPreviewControls>("preview-ready-playing-denoised", ab);
  ab.abState = ABPreviewState::of(K::updateNeeded);
  shoot<ABPreviewControls>("preview-update-needed", ab);
  ab.abState = ABPreviewState::error("silent");
  shoot<ABPreviewControls>("preview-error", ab);
}

// The Settings window's Audio tab with both panels in their sections, a report shown and a take
// ready to play.
TEST(PanelScreenshots, SettingsAudioTabHostsBothPanels) {
  shell::FakeShellModel shellModel;
  shell::FakeLoginItem login;
  test::FakePanelModel panels;
  panels.state.diagnostics = sampleReport("pass", "pass");
  panels.state.abState = ABPreviewState::of(K::ready);
  shell::SettingsToolbarController toolbar(shellModel);
  QMainWindow window;
  shell::SettingsPanels hosted;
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
  window.resize(460, 640 + toolbar.toolbar()->sizeHint().height());
  window.show();
  toolbar.select(shell::SettingsTab::Audio);
  save(&window, "settings-audio-panels");
  // Both panels sit in the Audio tab's sections, preview first.
  const auto& sections = view->parts().sections[size_t(shell::SettingsTab::Audio)];
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_FALSE(sections[0]->findChildren<ABPreviewControls*>().isEmpty());
  EXPECT_FALSE(sections[1]->findChildren<DiagnosticsView*>().isEmpty());
}

}  // namespace
}  // namespace nv::app
