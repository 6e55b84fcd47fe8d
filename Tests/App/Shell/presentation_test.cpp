// The shell's rules as tables of model states: what the popover, its pill, banner and notices,
// and the Settings sections show, and the shell's own decisions.
#include <gtest/gtest.h>

#include "App/Shell/PopoverPresentation.h"
#include "App/Shell/SettingsPresentation.h"
#include "App/Shell/ShellRules.h"

namespace nv::shell {
namespace {

using K = UpdateState::Kind;

// The third argument defaults to true, so in the tables below only the two red rows pass false and
// every other row leaves it out.
DisplayStatus st(StatusDot dot, const std::string& label, bool attached = true) {
  return {dot, label, attached};
}

// A hint needs both a matching label and no trouble. "Ready" alone gives the call-app sentence,
// while "Ready" with serviceNotRunning gives none, and "Off" with driverNotInstalled loses its
// hint in the same way. Labels such as "Active" or "Passthrough" have no hint even when nothing is
// wrong.
TEST(PopoverView, HintFollowsTheLabelAndIsWithheldDuringTrouble) {
  struct Row {
    DisplayStatus status;
    std::optional<DaemonTrouble> trouble;
    std::optional<std::string> hint;
  };
  const std::vector<Row> rows = {
      {st(StatusDot::green, "Ready"),
       {},
       "Choose \u201CNuvro Microphone\u201D in your call app to start."},
      {st(StatusDot::grey, "Off"), {}, "Your microphone passes through untouched."},
      {st(StatusDot::green, "Active"), {}, std::nullopt},
      {st(StatusDot::amber, "Passthrough"), {}, std::nullopt},
      {st(StatusDot::red, "Recovering\u2026", false), {}, std::nullopt},
      {st(StatusDot::red, "Update Nuvro", false), {}, std::nullopt},
      // The comparison is on the text: a green dot alone gives no hint.
      {st(StatusDot::green, "ready"), {}, std::nullopt},
      {st(StatusDot::green, "Ready"), DaemonTrouble::serviceNotRunning, std::nullopt},
      {st(StatusDot::grey, "Off"), DaemonTrouble::driverNotInstalled, std::nullopt},
  };
  for (const Row& r : rows) {
    // Each row starts from a fresh snapshot, so only the status and the trouble differ between
    // rows and the remaining fields keep their defaults.
    ShellSnapshot s;
    s.status = r.status;
    s.daemonTrouble = r.trouble;
    const PopoverView v = popoverView(s);
    EXPECT_EQ(v.hint, r.hint) << r.status.label;
    // The banner and the opacity have no column of their own because both follow from the trouble
    // alone: any trouble brings the banner and dims the controls to 0.6, and without one the
    // banner is absent and the opacity is 1.0.
    EXPECT_EQ(v.banner.has_value(), r.trouble.has_value()) << r.status.label;
    EXPECT_DOUBLE_EQ(v.controlsOpacity, r.trouble ? 0.6 : 1.0) << r.status.label;
  }
}

// The position is the stored strength divided by 36 and held within 0 to 1, and the percent is
// that position as a whole number. So 28.8 / 36 = 0.8 shows "80%", 50 is held at 1.0 and shows
// "100%", and -3 is held at 0.0 and shows "0%".
TEST(PopoverView, SliderAndPercentFromTheStoredStrength) {
  struct Row {
    double db;
    bool master;
    double position;
    std::string percent;
  };
  // The two small rows sit on either side of the rounding step: 0.18 / 36 = 0.005 is half a
  // percent and shows "1%", while 0.17 / 36 is about 0.0047 and shows "0%". As 0.18 has no exact
  // binary form, reordering the arithmetic behind the percent may tip that row the other way.
  const std::vector<Row> rows = {
      {28.8, true, 0.8, "80%"},      {36.0, true, 1.0, "100%"}, {0.0, true, 0.0, "0%"},
      {50.0, true, 1.0, "100%"},     {-3.0, true, 0.0, "0%"},   {18.0, true, 0.5, "50%"},
      {0.18, true, 0.005, "1%"},  // half a percent rounds away from zero
      {0.17, true, 0.17 / 36, "0%"}, {28.8, false, 0.8, "80%"},  // switched off: still the stored
                                                                 // strength
  };
  for (const Row& r : rows) {
    ShellSnapshot s;
    s.strengthDb = r.db;
    s.masterEnabled = r.master;
    const PopoverView v = popoverView(s);
    // The position comes from a floating-point division, so it is compared within 1e-9. The
    // percent is finished text and has to match exactly.
    EXPECT_NEAR(v.sliderPosition, r.position, 1e-9) << r.db;
    EXPECT_EQ(v.percent, r.percent) << r.db;
    // The master switch only disables the slider and fades it to 0.4. It must not touch the
    // position or the percent, which is why the last row expects 0.8 and "80%" with the switch
    // off.
    EXPECT_EQ(v.sliderEnabled, r.master) << r.db;
    EXPECT_DOUBLE_EQ(v.sliderOpacity, r.master ? 1.0 : 0.4) << r.db;
    EXPECT_EQ(v.masterOn, r.master);
  }
}

// All four dots are given the same label, so a colour can only have come from the dot, and a label
// rewritten to suit the dot would fail. The accessible name is "Status: " followed by that label.
TEST(StatusPill, EveryDotHasItsColourAndTheLabelIsVerbatim) {
  struct Row {
    StatusDot dot;
    Rgb color;
  };
  for (const Row& r : std::vector<Row>{{StatusDot::green, kNuvroTeal},
                                       {StatusDot::grey, kSecondaryGrey},
                                       {StatusDot::amber, kSystemOrange},
                                       {StatusDot::red, kSystemRed}}) {
    const PillView v = pillView({r.dot, "Passthrough", true});
    EXPECT_EQ(v.color, r.color);
    EXPECT_EQ(v.label, "Passthrough");
    EXPECT_EQ(v.accessibleName, "Status: Passthrough");
  }
  // An empty label gets no substitute text: the accessible name is just the prefix, with its
  // trailing space.
  EXPECT_EQ(pillView({StatusDot::red, "", false}).accessibleName, "Status: ");
  // The loop compares colours with the named constants, so it would still pass if kNuvroTeal
  // itself changed. This line ties the constant to its actual red, green and blue values.
  EXPECT_EQ(kNuvroTeal, (Rgb{24, 183, 166}));
}

// Starting the service changes only the button: the two serviceNotRunning rows share message and
// remedy, but the second has "Starting…" and a disabled button. The remedy does not say whether
// there is a button, since serviceNotResponding has RemedyKind::TroubleButton with present false,
// and driverNotInstalled has a button although its remedy is OpenAdvancedSettings. Code that uses
// this view has to read button.present as well.
TEST(TroubleBanner, MessageAndRemedyPerTrouble) {
  struct Row {
    DaemonTrouble trouble;
    bool starting;
    std::string message;
    RemedyKind remedy;
    TroubleButtonView button;
  };
  const std::vector<Row> rows = {
      {DaemonTrouble::driverNotInstalled,
       false,
       "Nuvro\u2019s audio driver isn\u2019t installed yet.",
       RemedyKind::OpenAdvancedSettings,
       {true, "Install driver", true, false}},
      {DaemonTrouble::serviceNotRunning,
       false,
       "Nuvro\u2019s background service isn\u2019t running.",
       RemedyKind::TroubleButton,
       {true, "Start it", true, false}},
      {DaemonTrouble::serviceNotRunning,
       true,
       "Nuvro\u2019s background service isn\u2019t running.",
       RemedyKind::TroubleButton,
       {true, "Starting\u2026", false, false}},
      {DaemonTrouble::serviceNotResponding,
       false,
       "Nuvro\u2019s background service isn\u2019t responding. Restart Nuvro; if that doesn\u2019t "
       "help, "
       "restart your Mac.",
       RemedyKind::TroubleButton,
       {false, "", true, false}},
  };
  for (const Row& r : rows) {
    const TroubleBannerView v = troubleBannerView(r.trouble, r.starting);
    EXPECT_EQ(v.message, r.message);
    // The reassurance and the diagnostics caption are the same for every trouble, so they are
    // checked here against fixed text instead of a table column.
    EXPECT_EQ(v.reassurance,
              "Your microphone still works \u2014 it just isn\u2019t being cleaned.");
    EXPECT_EQ(v.remedy, r.remedy) << r.message;
    EXPECT_EQ(v.button.present, r.button.present) << r.message;
    EXPECT_EQ(v.button.caption, r.button.caption) << r.message;
    EXPECT_EQ(v.button.enabled, r.button.enabled) << r.message;
    EXPECT_EQ(v.diagnosticsCaption, "Run diagnostics");
  }
}

// The starting flag matters for startService alone, where it swaps the caption and disables the
// button. The link style is passed through for a real button but dropped for noRemedy, which is
// asked for as a link and still returns asLink false. That absent button also reports enabled as
// true, so enabled means something only when present is true.
TEST(TroubleButton, CaptionEnabledAndLinkStylePerAction) {
  struct Row {
    DaemonTroubleAction action;
    bool starting;
    bool asLink;
    TroubleButtonView expected;
  };
  const std::vector<Row> rows = {
      // The wizard's "Install driver" stays enabled while the service starts: the model ignores it.
      {DaemonTroubleAction::installDriver, true, true, {true, "Install driver", true, true}},
      {DaemonTroubleAction::installDriver, false, false, {true, "Install driver", true, false}},
      {DaemonTroubleAction::startService, false, true, {true, "Start it", true, true}},
      {DaemonTroubleAction::startService, true, true, {true, "Starting\u2026", false, true}},
      {DaemonTroubleAction::noRemedy, false, true, {false, "", true, false}},
  };
  for (const Row& r : rows) {
    const TroubleButtonView v = troubleButtonView(r.action, r.starting, r.asLink);
    EXPECT_EQ(v.present, r.expected.present);
    EXPECT_EQ(v.caption, r.expected.caption);
    EXPECT_EQ(v.enabled, r.expected.enabled);
    EXPECT_EQ(v.asLink, r.expected.asLink);
  }
}

// Idle, Checking, Downloading and Installing give no row. The version goes into the sentence as it
// stands, "2.0 beta" included, and an error's text becomes the whole title. The second argument of
// available() adds both "(includes driver)" and the line about admin approval, and the last value
// of the row is true for the two available states only.
TEST(UpdateNotices, RowPerUpdateStateAndTheSystemLineBelowIt) {
  struct Row {
    UpdateState state;
    std::optional<NoticeRowView> row;
  };
  const std::vector<Row> rows = {
      {UpdateState::of(K::Idle), std::nullopt},
      {UpdateState::of(K::Checking), std::nullopt},
      {UpdateState::of(K::Downloading), std::nullopt},
      {UpdateState::of(K::Installing), std::nullopt},
      {UpdateState::available("1.4.0", false),
       NoticeRowView{"arrow.down.circle", "Update 1.4.0 available", {}, true}},
      {UpdateState::available("1.4.0", true),
       NoticeRowView{"arrow.down.circle", "Update 1.4.0 available (includes driver)",
                     "May ask for admin approval.", true}},
      {UpdateState::readyToInstall("2.0 beta"),
       NoticeRowView{"arrow.down.circle",
                     "Update 2.0 beta ready \u2014 installs when you quit Nuvro.",
                     {},
                     false}},
      {UpdateState::error("Malformed update metadata (x)."),
       NoticeRowView{"exclamationmark.circle", "Malformed update metadata (x).", {}, false}},
  };
  for (const Row& r : rows) EXPECT_EQ(updateNotice(r.state), r.row) << r.state.text;

  // The system line does not depend on the update state. The same snapshot is read first with no
  // notice and then with an error notice, and the line has to equal the stored banner both times.
  ShellSnapshot s;
  s.updateSystemBanner =
      "Audio is in use \u2014 quit apps using the mic and retry via Install / Repair driver.";
  EXPECT_FALSE(popoverView(s).notice);
  EXPECT_EQ(popoverView(s).systemLine, s.updateSystemBanner);
  s.updateState = UpdateState::error("System update failed");
  EXPECT_TRUE(popoverView(s).notice);
  EXPECT_EQ(popoverView(s).systemLine, s.updateSystemBanner);
}

// The raw value has to survive a round trip: tabRawValue gives "audio" for the Audio tab, and
// tabFromRawValue has to lead from "audio" back to it. The title is separate text and may change
// without affecting that pair.
TEST(SettingsTabs, VocabularyAndSectionsInOrder) {
  struct Row {
    SettingsTab tab;
    std::string raw, title, symbol;
    std::vector<std::string> headers;
  };
  const std::vector<Row> rows = {
      {SettingsTab::General, "general", "General", "gearshape", {"General", "Updates", "About"}},
      {SettingsTab::Audio, "audio", "Audio", "waveform", {"Preview", "Diagnostics"}},
      {SettingsTab::Advanced,
       "advanced",
       "Advanced",
       "wrench.and.screwdriver",
       {"Audio driver", "Setup", "Uninstall"}},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(tabRawValue(r.tab), r.raw);
    EXPECT_EQ(tabFromRawValue(r.raw), r.tab);
    EXPECT_EQ(tabTitle(r.tab), r.title);
    EXPECT_EQ(tabSymbol(r.tab), r.symbol);
    // The headers are gathered in the order sectionsOf returns them and compared as one list, so a
    // missing, added or moved section each fails the row.
    std::vector<std::string> headers;
    for (SettingsSection s : sectionsOf(r.tab)) headers.emplace_back(sectionHeader(s));
    EXPECT_EQ(headers, r.headers);
  }
  // The lookup is exact. The empty string, the capitalised title "General", "audio" with a
  // trailing space and a section's name all give no tab, so a caller has to be ready for an empty
  // result.
  for (const char* other : {"", "General", "audio ", "uninstall"})
    EXPECT_FALSE(tabFromRawValue(other)) << other;
}

// The preview is reset when the old tab is Audio and the new one is not. Choosing Audio again
// while on it must leave the preview alone, and so must arriving at Audio from another tab.
TEST(SettingsTabs, OnlyLeavingAudioResetsThePreview) {
  using T = SettingsTab;
  struct Row {
    T from, to;
    bool resets;
  };
  for (const Row& r : std::vector<Row>{{T::Audio, T::General, true},
                                       {T::Audio, T::Advanced, true},
                                       {T::Audio, T::Audio, false},
                                       {T::General, T::Advanced, false},
                                       {T::General, T::Audio, false},
                                       {T::Advanced, T::General, false}}) {
    EXPECT_EQ(tabChangeResetsPreview(r.from, r.to), r.resets)
        << tabRawValue(r.from) << "->" << tabRawValue(r.to);
  }
}

// This text differs from the popover's notice for the same state: Checking and Installing have a
// text here but no row there, while Idle and Downloading are silent in both places. An error is
// shown word for word.
TEST(UpdatesSection, StatusTextPerState) {
  struct Row {
    UpdateState state;
    std::optional<std::string> text;
  };
  const std::vector<Row> rows = {
      {UpdateState::of(K::Idle), std::nullopt},
      {UpdateState::of(K::Downloading), std::nullopt},
      {UpdateState::of(K::Checking), "Checking\u2026"},
      {UpdateState::of(K::Installing), "Installing\u2026"},
      {UpdateState::available("1.4.0", false), "1.4.0 available"},
      {UpdateState::available("1.4.0", true), "1.4.0 available"},  // the system flag is not shown
      {UpdateState::readyToInstall("1.4.0"), "1.4.0 ready \u2014 installs on quit"},
      {UpdateState::error("Update package not trusted"), "Update package not trusted"},
  };
  for (const Row& r : rows) EXPECT_EQ(updateStatusText(r.state), r.text) << r.state.text;
}

// The rows cover all four combinations of the two flags. Either flag disables the driver, setup
// and uninstall buttons together, so neither job can be started from here while the other runs,
// but each flag changes only its own button's caption. The setup caption stays the same
// throughout.
TEST(AdvancedSections, ButtonsFollowInstallingAndUninstalling) {
  struct Row {
    bool installing, uninstalling;
    std::string driverButton;
    bool enabled;
    std::string uninstallButton;
  };
  const std::vector<Row> rows = {
      {false, false, "Install / Repair driver", true, "Uninstall Nuvro\u2026"},
      {true, false, "Installing\u2026", false, "Uninstall Nuvro\u2026"},
      {false, true, "Install / Repair driver", false, "Uninstalling\u2026"},
      {true, true, "Installing\u2026", false, "Uninstalling\u2026"},
  };
  for (const Row& r : rows) {
    ShellSnapshot s;
    s.installing = r.installing;
    s.uninstalling = r.uninstalling;
    const DriverSectionView d = driverSectionView(s);
    EXPECT_EQ(d.row.button, r.driverButton);
    EXPECT_EQ(d.row.enabled, r.enabled);
    EXPECT_EQ(setupSectionView(s).enabled, r.enabled);
    EXPECT_EQ(setupSectionView(s).button, "Re-run setup\u2026");
    const UninstallSectionView u = uninstallSectionView(s);
    EXPECT_EQ(u.row.button, r.uninstallButton);
    EXPECT_EQ(u.row.enabled, r.enabled);
  }
}

// A default snapshot has none of the three texts, and each one is then passed on unchanged from
// its own field. The banner comes from updateSystemBanner, the same field that feeds the popover's
// system line, so a change to that field shows in both places.
TEST(AdvancedSections, BannerAboveAndResultBelowOnlyWhenSet) {
  ShellSnapshot s;
  EXPECT_FALSE(driverSectionView(s).banner);
  EXPECT_FALSE(driverSectionView(s).result);
  EXPECT_FALSE(uninstallSectionView(s).message);
  s.updateSystemBanner =
      "Update package missing from Nuvro.app \u2014 use Settings \u2192 Install / Repair driver.";
  s.installMessage = "Driver installed.";
  s.uninstallMessage =
      "Uninstall incomplete \u2014 see /var/log/nuvro-uninstall.log; you may need to reboot and "
      "re-run.";
  EXPECT_EQ(driverSectionView(s).banner, s.updateSystemBanner);
  EXPECT_EQ(driverSectionView(s).result, s.installMessage);
  EXPECT_EQ(uninstallSectionView(s).message, s.uninstallMessage);
}

// The first button carries the action and the second backs out. Both uninstall dialogs mark their
// first button Destructive, whereas installing despite active audio is Plain. The second button's
// wording varies, but its role is Cancel and its action None in every row, so declining triggers
// nothing.
TEST(ConfirmDialogs, TextsButtonsAndFlags) {
  struct Row {
    ConfirmDialog dialog;
    std::string title, first, second;
    DialogRole firstRole;
    DialogAction firstAction;
  };
  const std::vector<Row> rows = {
      {ConfirmDialog::Uninstall, "Uninstall Nuvro?", "Uninstall", "Cancel", DialogRole::Destructive,
       DialogAction::Uninstall},
      {ConfirmDialog::UninstallAudioActive, "Audio is currently in use on this Mac.",
       "Uninstall now anyway", "Cancel uninstall", DialogRole::Destructive,
       DialogAction::UninstallAnyway},
      {ConfirmDialog::InstallAudioActive, "Audio is currently in use on this Mac.",
       "Install now anyway", "Cancel", DialogRole::Plain, DialogAction::InstallAnyway},
  };
  for (const Row& r : rows) {
    const DialogView v = dialogView(r.dialog);
    EXPECT_EQ(v.title, r.title);
    EXPECT_EQ(v.first.text, r.first);
    EXPECT_EQ(v.first.role, r.firstRole);
    EXPECT_EQ(v.first.action, r.firstAction);
    EXPECT_EQ(v.second.text, r.second);
    EXPECT_EQ(v.second.role, DialogRole::Cancel);
    EXPECT_EQ(v.second.action, DialogAction::None);
    // 0xE2 is the first byte of the UTF-8 form of the curly apostrophe U+2019. The em dash and the
    // ellipsis character begin with the same byte, so this check keeps them out of the message
    // too.
    EXPECT_EQ(v.message.find('\xE2'), std::string::npos) << "plain apostrophes only: " << v.message;
  }
  // The two audio-in-use dialogs have the same title, so the message has to tell the user whether
  // an install or an uninstall is waiting.
  EXPECT_NE(dialogView(ConfirmDialog::UninstallAudioActive).message,
            dialogView(ConfirmDialog::InstallAudioActive).message);

  // The flag names are easy to mix up: showAudioActiveDialog belongs to the uninstall question,
  // and the install question has its own showInstallAudioActiveDialog. Raising one must not make
  // the other two dialogs appear.
  ShellSnapshot s;
  s.showAudioActiveDialog = true;
  EXPECT_FALSE(dialogFlag(s, ConfirmDialog::Uninstall));
  EXPECT_TRUE(dialogFlag(s, ConfirmDialog::UninstallAudioActive));
  EXPECT_FALSE(dialogFlag(s, ConfirmDialog::InstallAudioActive));
}

// The stored text is neither trimmed nor parsed. " 2.0 (beta) " keeps its outer spaces, which is
// why two spaces follow "Version" in the expected line.
TEST(About, VersionLineIsTheStoredTextOrAnEmDash) {
  EXPECT_EQ(versionLine(std::string("1.2.3")), "Version 1.2.3");
  EXPECT_EQ(versionLine(std::string(" 2.0 (beta) ")), "Version  2.0 (beta) ");
  EXPECT_EQ(versionLine(std::nullopt), "Version \u2014");
}

// The first flag wins: when it is set the interval is 0.25 whatever the second says. The second
// alone gives 1.0 and neither gives 10.0. The comparison can be exact because all three values
// have an exact binary form.
TEST(ShellRules, PollCadenceForWhatIsOnScreen) {
  EXPECT_EQ(pollIntervalFor(true, false), 0.25);
  EXPECT_EQ(pollIntervalFor(true, true), 0.25);
  EXPECT_EQ(pollIntervalFor(false, true), 1.0);
  EXPECT_EQ(pollIntervalFor(false, false), 10.0);
}

// Either flag is enough to keep the window open, so closing is allowed in one of the four
// combinations only.
TEST(ShellRules, WizardMayBeClosedByTheUserOnlyWhenNoInstallOrQuestionIsUp) {
  struct Row {
    bool installing, question, may;
  };
  for (const Row& r : std::vector<Row>{
           {false, false, true}, {true, false, false}, {false, true, false}, {true, true, false}}) {
    ShellSnapshot s;
    s.installing = r.installing;
    s.showInstallAudioActiveDialog = r.question;
    EXPECT_EQ(wizardMayCloseByUser(s), r.may);
  }
}

// The lists are compared entry by entry, uid and name together. Comparing sizes would not do,
// since the renamed, moved and changed-uid rows all keep three entries and still have to count as
// different.
TEST(ShellRules, PickerMenuDiffersOnAnyChangeOfUidNameOrOrder) {
  const std::vector<InputDevice> base{
      {"", "System default"}, {"usb-1", "USB Mic"}, {"bt-2", "Headset"}};
  struct Row {
    std::vector<InputDevice> next;
    bool differs;
  };
  const std::vector<Row> rows = {
      {base, false},
      {{{"", "System default"}, {"usb-1", "USB Mic 2"}, {"bt-2", "Headset"}}, true},  // renamed
      {{{"", "System default"}, {"usb-1", "USB Mic"}}, true},                         // removed
      {{{"", "System default"}, {"bt-2", "Headset"}, {"usb-1", "USB Mic"}}, true},    // moved
      {{{"", "System default"}, {"usb-1", "USB Mic"}, {"bt-2", "Headset"}, {"x", "X"}}, true},
      {{{"", "System default"}, {"usb-9", "USB Mic"}, {"bt-2", "Headset"}}, true},  // uid changed
  };
  for (const Row& r : rows) EXPECT_EQ(deviceMenuDiffers(base, r.next), r.differs) << r.next.size();
  EXPECT_FALSE(deviceMenuDiffers({}, {}));
}

// The search goes by uid, not by name: "b" gives 2 although entry 1 is also called "Mic". When a
// uid occurs twice the earlier entry wins, so "a" gives 1 and not 3. The empty uid is looked up
// like any other: it finds "System default" at 0, and in an empty list it gives -1.
TEST(ShellRules, PickerSelectsTheFirstDeviceWithTheUidOrNone) {
  const std::vector<InputDevice> devices{
      {"", "System default"}, {"a", "Mic"}, {"b", "Mic"}, {"a", "Mic again"}};
  EXPECT_EQ(pickerIndexFor(devices, ""), 0);
  EXPECT_EQ(pickerIndexFor(devices, "b"), 2);
  EXPECT_EQ(pickerIndexFor(devices, "a"), 1);
  EXPECT_EQ(pickerIndexFor(devices, "unplugged"), -1);
  EXPECT_EQ(pickerIndexFor({}, ""), -1);
}

}  // namespace
}  // namespace nv::shell
