/*
 * Turns an onboarding snapshot into a description of the whole wizard window: header, one step
 * page and footer. onboardingWindowView picks the page builder by step, and each builder fills a
 * list of items whose buttons carry an action for the window to carry out. Nothing is stored
 * between calls, so the same snapshot gives the same view. The replay flag runs through the
 * builders and the footer: it moves the Return key from the page's buttons to the footer.
 */
#include "App/Onboarding/OnboardingPresentation.h"

#include <cmath>

#include "App/Model/StrengthMapping.h"

namespace nv::app {
namespace {

using Kind = OnboardingItem::Kind;
using Style = OnboardingButton::Style;

OnboardingItem item(Kind kind, std::string text = {}) {
  OnboardingItem i;
  i.kind = kind;
  i.text = std::move(text);
  return i;
}

// A single button is also held in the buttons list, so defaultButton can search single buttons and
// button rows alike.
OnboardingItem buttonItem(OnboardingButton b) {
  OnboardingItem i = item(Kind::button);
  i.buttons.push_back(std::move(b));
  return i;
}

OnboardingButton checkAgain(Style style, bool isDefault) {
  return {"Check again", style, isDefault, OnboardingAction::checkAgain};
}

// In replay the footer's "Next →" holds Return, so a step's own buttons give it up: walking
// through with Return must not start an install or a permission request.
OnboardingStepView installStep(const OnboardingSnapshot& s) {
  OnboardingStepView v{"waveform.badge.plus",
                       36,
                       "Install the Nuvro audio driver",
                       "The driver creates \u201cNuvro Microphone,\u201d the input you\u2019ll "
                       "select in calls and recordings.",
                       {}};
  // A running install hides both the success row and the install button, even if the driver is
  // already present, so a second install cannot be started from this page.
  if (s.installing) {
    v.items.push_back(item(Kind::progressRow, "Installing driver\u2026"));
  } else if (s.driverInstalled) {
    v.items.push_back(item(Kind::successRow, "Driver installed"));
  } else {
    // A message from the last attempt changes two things: it appears as a trouble card and the
    // button's label becomes a retry. The action is the same either way.
    if (s.installMessage) v.items.push_back(item(Kind::troubleCard, *s.installMessage));
    v.items.push_back(buttonItem({s.installMessage ? "Retry installation" : "Install driver",
                                  Style::prominent, !s.replay, OnboardingAction::installDriver}));
  }
  return v;
}

OnboardingStepView permissionStep(const OnboardingSnapshot& s) {
  OnboardingStepView v{"mic.fill",
                       36,
                       "Allow microphone access",
                       "Nuvro processes your microphone locally to remove background noise. "
                       "Audio is never uploaded or included in diagnostics.",
                       {}};
  // The snapshot holds the authorization as an int, so the enumerators are cast to match, and a
  // value outside the four known ones reaches the default, which offers only a new check.
  switch (s.microphoneAuthorization) {
    case static_cast<int>(MicrophoneAuthorization::notDetermined):
      v.items.push_back(buttonItem({"Allow microphone access", Style::prominent, !s.replay,
                                    OnboardingAction::requestMicrophoneAccess}));
      break;
    case static_cast<int>(MicrophoneAuthorization::restricted):
      v.items.push_back(item(Kind::message,
                             "Microphone access is restricted on this Mac. Ask your administrator "
                             "to allow Nuvro, then try again."));
      v.items.push_back(buttonItem(checkAgain(Style::standard, false)));
      break;
    case static_cast<int>(MicrophoneAuthorization::denied): {
      v.items.push_back(item(Kind::troubleCard,
                             "Microphone access is off. Enable Nuvro in Privacy & Security, then "
                             "return here \u2014 Nuvro re-checks by itself whenever it comes back "
                             "to the front."));
      OnboardingItem row = item(Kind::buttonRow);
      // Neither button takes Return here, although "Check again" has the prominent style: style
      // and default are set separately.
      row.buttons = {
          {"Open Privacy Settings", Style::standard, false, OnboardingAction::openPrivacySettings},
          checkAgain(Style::prominent, false)};
      v.items.push_back(std::move(row));
      break;
    }
    case static_cast<int>(MicrophoneAuthorization::authorized):
      v.items.push_back(item(Kind::successRow, "Microphone access allowed"));
      break;
    default:
      v.items.push_back(buttonItem(checkAgain(Style::standard, false)));
      break;
  }
  return v;
}

OnboardingStepView microphoneStep(const OnboardingSnapshot& s) {
  OnboardingStepView v{"slider.horizontal.3",
                       36,
                       "Choose your microphone and strength",
                       "Nuvro now uses one tuned noise-removal model, so there\u2019s no preset to "
                       "choose. Select the microphone to clean and set how strongly Nuvro "
                       "suppresses noise.",
                       {}};
  v.items.push_back(item(Kind::microphone, "Microphone"));
  OnboardingItem strength = item(Kind::strength, strengthLabel(s.strengthDb));
  // The slider position runs from 0 to 1, so 28.8 dB gives 28.8 / 36 = 0.8. A value that is not
  // finite is put at 0, in agreement with the 0% that strengthPercent puts in the label.
  strength.value = std::isfinite(s.strengthDb) ? StrengthMapping::sliderForDb(s.strengthDb) : 0.0;
  v.items.push_back(std::move(strength));
  // In replay "Continue" is left out, because its action would save a checkpoint; the footer's
  // "Next →" moves on without touching progress.
  if (!s.replay) {
    v.items.push_back(
        buttonItem({"Continue", Style::prominent, true, OnboardingAction::continueFromMicrophone}));
  }
  return v;
}

// The page has two forms. Before a report it shows a symbol and an explanation; with one, both are
// blank and the divider, the A/B preview and, outside replay, "Continue" are added. The
// diagnostics item is present in both, and the message whenever there is one.
OnboardingStepView audioTestStep(const OnboardingSnapshot& s) {
  const bool report = s.hasDiagnostics;
  OnboardingStepView v{report ? "" : "checkmark.circle",
                       34,
                       "Test your audio setup",
                       report ? ""
                              : "Speak normally for a few seconds. Nuvro will check microphone "
                                "access, the driver, background services, and the noise-removal "
                                "model.",
                       {}};
  v.ownFrame = true;
  v.items.push_back(item(Kind::diagnostics));
  if (s.diagnosticsMessage) v.items.push_back(item(Kind::message, *s.diagnosticsMessage));
  if (report) {
    v.items.push_back(item(Kind::divider));
    v.items.push_back(item(Kind::abPreview));
    if (!s.replay) {
      v.items.push_back(buttonItem(
          {"Continue", Style::prominent, true, OnboardingAction::continueFromAudioTest}));
    }
  }
  return v;
}

// Has no button of its own: "Finish setup" comes from the footer, in replay as well.
OnboardingStepView completionStep() {
  OnboardingStepView v{"checkmark.seal.fill",
                       36,
                       "Nuvro is ready",
                       "Your microphone is configured and noise removal is active.",
                       {}};
  OnboardingItem card = item(Kind::completionCard);
  card.rows = {
      {"1.circle.fill", "Open Zoom, Slack, Meet, OBS, or another audio app."},
      {"2.circle.fill", "Choose \u201cNuvro Microphone\u201d as that app\u2019s microphone."},
      {"3.circle.fill", "Use the menu-bar waveform to adjust strength or switch microphones."},
  };
  v.items.push_back(std::move(card));
  return v;
}

}  // namespace

// Rounds to the nearest whole percent: 10 dB is 10 / 36 = 0.277…, shown as 28, and 40 dB is first
// clamped to 36 and gives 100. The check for finite values comes first because converting NaN to
// int is undefined; infinity therefore gives 0 too, not 100.
int strengthPercent(double db) {
  if (!std::isfinite(db)) return 0;
  return static_cast<int>(std::round(StrengthMapping::sliderForDb(db) * 100.0));
}

std::string strengthLabel(double db) {
  return "Noise-removal strength \u2014 " + std::to_string(strengthPercent(db)) + "%";
}

// The footer wins over the page, and within the page the first default button in item order is
// taken. None is a normal result, for instance while the driver is installing outside replay, when
// no button holds Return.
std::optional<OnboardingButton> OnboardingWindowView::defaultButton() const {
  if (footer.forward && footer.forward->isDefault) return footer.forward;
  if (!step) return std::nullopt;
  for (const OnboardingItem& i : step->items) {
    for (const OnboardingButton& b : i.buttons) {
      if (b.isDefault) return b;
    }
  }
  return std::nullopt;
}

OnboardingWindowView onboardingWindowView(const OnboardingSnapshot& s) {
  OnboardingWindowView w;
  w.header.title = s.repairOnly ? "Repair Nuvro" : "Set up Nuvro";
  w.header.stepNumber = onboardingHeaderStepNumber(s.step, s.repairOnly);
  // Steps without a header number leave the counter at its default.
  if (w.header.stepNumber) {
    w.header.counter = "Step " + std::to_string(*w.header.stepNumber) + " of " +
                       std::to_string(kOnboardingNumberedSteps);
  }
  switch (s.step) {
    case OnboardingStep::installDriver:
      w.step = installStep(s);
      break;
    case OnboardingStep::microphonePermission:
      w.step = permissionStep(s);
      break;
    case OnboardingStep::microphoneAndStrength:
      w.step = microphoneStep(s);
      break;
    case OnboardingStep::audioTest:
      w.step = audioTestStep(s);
      break;
    case OnboardingStep::ready:
      w.step = completionStep();
      break;
    // There is no page for done, so step stays empty; defaultButton allows for that.
    case OnboardingStep::done:
      break;
  }
  // Postponing is blocked while an install runs or its audio-active dialog is open.
  w.footer.laterEnabled = !s.installing && !s.showInstallAudioActiveDialog;
  // ready is tested before replay, so the last page of a replay offers "Finish setup". "Next →"
  // would have no effect there if done is what follows, since replayAdvance refuses to move to
  // done.
  if (s.step == OnboardingStep::ready) {
    w.footer.forward = {"Finish setup", Style::prominent, true, OnboardingAction::finish};
  } else if (s.replay) {
    w.footer.forward = {"Next \u2192", Style::prominent, true, OnboardingAction::next};
  }
  return w;
}

}  // namespace nv::app
