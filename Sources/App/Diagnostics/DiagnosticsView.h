// The diagnostics panel (Settings' Audio tab and the wizard's audio-test step): the run button
// and verdict, one row per check of the last report, the remedy card, and "Copy report", which
// puts the report's text on the clipboard. Renders diagnosticsPanelView of the model's snapshot
// on every change; forwards only clicks. GUI thread.
#pragma once

#include <QWidget>
#include <string>
#include <vector>

#include "App/Diagnostics/DiagnosticsPanelModel.h"
#include "App/Diagnostics/DiagnosticsPresentation.h"

class QFrame;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace nv::app {

// The bordered-prominent look (teal fill, white text) of the panels' main buttons.
void styleProminent(QPushButton* button);

class DiagnosticsView : public QWidget {
 public:
  explicit DiagnosticsView(DiagnosticsPanelModel& model, QWidget* parent = nullptr);
  ~DiagnosticsView() override;
  void render();

  struct Row {
    QLabel* icon;  // its "symbol" property names the symbol
    QLabel* label;
    QLabel* detail;
  };
  struct Parts {
    QPushButton* run;
    QLabel* verdict;
    QLabel* intro;
    QWidget* list;
    std::vector<Row> rows;
    QFrame* remedy;
    QLabel* remedyMessage;
    QPushButton* remedyButton;
    QFrame* divider;
    QPushButton* copy;
  };
  const Parts& parts() const { return parts_; }

 private:
  DiagnosticsPanelModel& model_;
  Parts parts_{};
  QVBoxLayout* listLayout_ = nullptr;
  std::vector<CheckRowView> shownRows_;
  std::optional<RemedyCardView> remedyView_;
  std::string copyText_;  // the report as last drawn
  uint64_t observer_ = 0;
};

}  // namespace nv::app
