/*
 * Builds the whole prompt in the constructor as one centred column of fixed width; the labels are
 * children of the widget, so Qt deletes them with it and no member keeps a pointer to them.
 */
#include "App/Shell/MicPromptView.h"

#include <QLabel>
#include <QVBoxLayout>

#include "App/Shell/ShellStyle.h"
#include "App/Shell/SymbolIcons.h"

namespace nv::shell {

MicPromptView::MicPromptView(QWidget* parent) : QWidget(parent) {
  setFixedWidth(340);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(12);
  auto* mic = new QLabel(this);
  mic->setPixmap(symbolPixmap("mic.fill", toQColor(kNuvroTeal), 30));
  // A pixmap carries no name, so the property keeps the symbol's name readable from the label.
  mic->setProperty("symbol", "mic.fill");
  column->addWidget(mic, 0, Qt::AlignHCenter);
  auto* title = new QLabel(kTitle, this);
  title->setFont(fontFor(TextStyle::Headline));
  column->addWidget(title, 0, Qt::AlignHCenter);
  auto* text = makeLabel(kText, TextStyle::Subheadline, secondaryText(), this);
  text->setAlignment(Qt::AlignHCenter);
  column->addWidget(text);
}

}  // namespace nv::shell
