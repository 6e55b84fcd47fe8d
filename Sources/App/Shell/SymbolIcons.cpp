/*
 * Draws the app's icons as vector shapes, so no image files are needed. symbolPixmap checks the
 * name against kSymbols, prepares a transparent double-density pixmap and hands a fresh painter to
 * drawSymbol, which moves the origin to the centre and picks a branch by name. Sizes there are
 * fractions of the side s, with y growing downwards. symbolIcon and menuBarIcon wrap these
 * pixmaps, while appIconPixmap draws its own tile and shares only the waveform.
 */
#include "App/Shell/SymbolIcons.h"

#include <QPainter>
#include <QPainterPath>
#include <array>
#include <cmath>

#include "App/Shell/ShellStyle.h"

namespace nv::shell {
namespace {

// Each name here needs a branch in drawSymbol, and each branch a name here: a listed name without
// a branch draws an empty picture, an unlisted one is never reached. The array size must follow
// the count, since spare slots would hold empty names that hasSymbol accepts.
constexpr std::array<std::string_view, 19> kSymbols{"waveform",
                                                    "gearshape",
                                                    "wrench.and.screwdriver",
                                                    "exclamationmark.triangle.fill",
                                                    "arrow.down.circle",
                                                    "exclamationmark.circle",
                                                    "mic.fill",
                                                    "nuvro-menubar",
                                                    "xmark.circle",
                                                    "checkmark.circle.fill",
                                                    "xmark.circle.fill",
                                                    "minus.circle.fill",
                                                    "waveform.badge.plus",
                                                    "slider.horizontal.3",
                                                    "checkmark.circle",
                                                    "checkmark.seal.fill",
                                                    "1.circle.fill",
                                                    "2.circle.fill",
                                                    "3.circle.fill"};

// Bars of a waveform across a w x h box centred at the origin.
void drawWave(QPainter& p, double w, double h, double pen) {
  constexpr std::array<double, 7> heights{0.3, 0.6, 1.0, 0.75, 0.45, 0.8, 0.35};
  // Each bar sits in the middle of its own slot: a width of 70 gives slots of 10 and bars at x =
  // -30, -20, up to 30.
  const double step = w / static_cast<double>(heights.size());
  // The colour comes from the painter's brush, so callers set a brush of the wanted colour first.
  // Round caps reach half a pen width beyond each bar's ends.
  p.setPen(QPen(p.brush().color(), pen, Qt::SolidLine, Qt::RoundCap));
  for (size_t i = 0; i < heights.size(); ++i) {
    const double x = -w / 2 + step * (static_cast<double>(i) + 0.5);
    const double half = heights[i] * h / 2;
    p.drawLine(QPointF(x, -half), QPointF(x, half));
  }
}

// The check mark inside a circle of an s-point symbol, in the painter's pen.
void drawTick(QPainter& p, double s) {
  // An open path, yet drawPath would still fill it, so callers switch the brush off first.
  QPainterPath tick;
  tick.moveTo(-s * 0.19, s * 0.01);
  tick.lineTo(-s * 0.05, s * 0.15);
  tick.lineTo(s * 0.2, -s * 0.14);
  p.drawPath(tick);
}

// The outline has 16 arcs' worth of 22.5 degrees, replaced by straight edges: even steps lie at
// the full radius as teeth, odd ones at 78 % as gaps.
void drawGear(QPainter& p, double r, QColor c) {
  QPainterPath path;
  constexpr int kTeeth = 8;
  for (int i = 0; i < kTeeth * 2; ++i) {
    // Shifted back by half a step so that the first tooth is centred on angle 0: i = 0 spans
    // -11.25 to 11.25 degrees, i = 1 spans 11.25 to 33.75.
    const double a0 = (i * 180.0 / kTeeth) - 90.0 / kTeeth;
    const double rr = (i % 2 == 0) ? r : r * 0.78;
    QPointF pt(rr * std::cos(a0 * M_PI / 180), rr * std::sin(a0 * M_PI / 180));
    QPointF pt2(rr * std::cos((a0 + 180.0 / kTeeth) * M_PI / 180),
                rr * std::sin((a0 + 180.0 / kTeeth) * M_PI / 180));
    if (i == 0)
      path.moveTo(pt);
    else
      path.lineTo(pt);
    path.lineTo(pt2);
  }
  path.closeSubpath();
  path.addEllipse(QPointF(0, 0), r * 0.35, r * 0.35);
  // With the odd-even rule the inner circle, lying inside the outline, becomes a hole.
  path.setFillRule(Qt::OddEvenFill);
  p.fillPath(path, c);
}

void drawSymbol(QPainter& p, std::string_view name, QColor c, double s) {
  // The shift is not undone here, so the painter should be used for one symbol only.
  p.translate(s / 2, s / 2);
  p.setBrush(c);
  // Strokes grow with the symbol but never get thinner than 1.2: s = 22 gives 2, while anything
  // below 13.2 gets the minimum.
  const double pen = std::max(1.2, s / 11);
  QPen outline(c, pen, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  if (name == "waveform") {
    drawWave(p, s * 0.9, s * 0.8, pen * 1.2);
  } else if (name == "nuvro-menubar") {
    p.setPen(outline);
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(-s * 0.44, -s * 0.44, s * 0.88, s * 0.88), s * 0.2, s * 0.2);
    // The frame needed no brush to stay hollow; drawWave takes its colour from the brush, so it
    // has to be put back.
    p.setBrush(c);
    drawWave(p, s * 0.6, s * 0.52, pen);
  } else if (name == "gearshape") {
    drawGear(p, s * 0.45, c);
  } else if (name == "wrench.and.screwdriver") {
    p.setPen(QPen(c, pen * 1.6, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(-s * 0.32, s * 0.32), QPointF(s * 0.22, -s * 0.22));
    p.drawLine(QPointF(s * 0.32, s * 0.32), QPointF(-s * 0.12, -s * 0.12));
    p.setPen(outline);
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(s * 0.27, -s * 0.27), s * 0.12, s * 0.12);
    p.setBrush(c);
    p.drawRect(QRectF(-s * 0.36, -s * 0.36, s * 0.18, s * 0.18));
  } else if (name == "exclamationmark.triangle.fill") {
    QPainterPath tri;
    tri.moveTo(0, -s * 0.42);
    tri.lineTo(s * 0.46, s * 0.38);
    tri.lineTo(-s * 0.46, s * 0.38);
    tri.closeSubpath();
    p.fillPath(tri, c);
    p.setPen(QPen(Qt::white, pen, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(0, -s * 0.14), QPointF(0, s * 0.1));
    // A point drawn with a round cap comes out as a dot as wide as the pen.
    p.drawPoint(QPointF(0, s * 0.24));
  } else if (name == "arrow.down.circle" || name == "exclamationmark.circle" ||
             name == "xmark.circle") {
    p.setPen(outline);
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(0, 0), s * 0.42, s * 0.42);
    if (name == "arrow.down.circle") {
      p.drawLine(QPointF(0, -s * 0.22), QPointF(0, s * 0.2));
      p.drawLine(QPointF(-s * 0.15, s * 0.05), QPointF(0, s * 0.2));
      p.drawLine(QPointF(s * 0.15, s * 0.05), QPointF(0, s * 0.2));
    } else if (name == "exclamationmark.circle") {
      p.drawLine(QPointF(0, -s * 0.22), QPointF(0, s * 0.06));
      p.drawPoint(QPointF(0, s * 0.2));
    } else {
      p.drawLine(QPointF(-s * 0.15, -s * 0.15), QPointF(s * 0.15, s * 0.15));
      p.drawLine(QPointF(s * 0.15, -s * 0.15), QPointF(-s * 0.15, s * 0.15));
    }
  } else if (name == "checkmark.circle.fill" || name == "xmark.circle.fill" ||
             name == "minus.circle.fill") {
    // A filled disc with the mark cut out in white.
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(0, 0), s * 0.44, s * 0.44);
    p.setPen(QPen(Qt::white, pen * 1.1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // Without this the tick would be filled as a triangle in the symbol's colour.
    p.setBrush(Qt::NoBrush);
    if (name == "checkmark.circle.fill") {
      drawTick(p, s);
    } else if (name == "xmark.circle.fill") {
      p.drawLine(QPointF(-s * 0.14, -s * 0.14), QPointF(s * 0.14, s * 0.14));
      p.drawLine(QPointF(s * 0.14, -s * 0.14), QPointF(-s * 0.14, s * 0.14));
    } else {
      p.drawLine(QPointF(-s * 0.18, 0), QPointF(s * 0.18, 0));
    }
  } else if (name == "waveform.badge.plus") {
    // Only the wave is shifted to make room; restoring brings the origin back to the centre for
    // the plus sign in the upper right.
    p.save();
    p.translate(-s * 0.08, s * 0.04);
    drawWave(p, s * 0.7, s * 0.72, pen * 1.1);
    p.restore();
    p.setPen(QPen(c, pen * 1.1, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(s * 0.34, -s * 0.44), QPointF(s * 0.34, -s * 0.16));
    p.drawLine(QPointF(s * 0.2, -s * 0.3), QPointF(s * 0.48, -s * 0.3));
  } else if (name == "slider.horizontal.3") {
    p.setPen(QPen(c, pen, Qt::SolidLine, Qt::RoundCap));
    // Knob positions as fractions of s from the centre, top line first. For s = 20 the lines lie
    // at y = -6, 0 and 6 with knobs at x = 3.6, -4 and 1.
    const double knobs[] = {0.18, -0.2, 0.05};
    for (int i = 0; i < 3; ++i) {
      const double y = (i - 1) * s * 0.3;
      p.drawLine(QPointF(-s * 0.42, y), QPointF(s * 0.42, y));
      p.drawEllipse(QPointF(knobs[i] * s, y), s * 0.08, s * 0.08);
    }
  } else if (name == "checkmark.circle") {
    p.setPen(outline);
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(0, 0), s * 0.42, s * 0.42);
    drawTick(p, s);
  } else if (name == "checkmark.seal.fill") {
    // A twelve-pointed seal with the tick cut out in white.
    QPainterPath seal;
    constexpr int kPoints = 24;
    for (int i = 0; i < kPoints; ++i) {
      const double a = i * 2 * M_PI / kPoints;
      // Corners 15 degrees apart alternate between the outer and the inner radius, so 24 corners
      // make twelve points.
      const double r = (i % 2 == 0) ? s * 0.46 : s * 0.38;
      const QPointF pt(r * std::cos(a), r * std::sin(a));
      if (i == 0)
        seal.moveTo(pt);
      else
        seal.lineTo(pt);
    }
    seal.closeSubpath();
    p.fillPath(seal, c);
    p.setPen(QPen(Qt::white, pen * 1.1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    QPainterPath tick;
    tick.moveTo(-s * 0.17, s * 0.01);
    tick.lineTo(-s * 0.05, s * 0.13);
    tick.lineTo(s * 0.18, -s * 0.12);
    p.drawPath(tick);
  } else if (name == "1.circle.fill" || name == "2.circle.fill" || name == "3.circle.fill") {
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(0, 0), s * 0.44, s * 0.44);
    QFont f = p.font();
    // The floor keeps the digit's size positive and drawable in tiny icons; s = 18 gives 10 after
    // truncation.
    f.setPixelSize(std::max(6, static_cast<int>(s * 0.6)));
    f.setBold(true);
    p.setFont(f);
    p.setPen(Qt::white);
    // The digit is the first character of the symbol's name.
    p.drawText(QRectF(-s / 2, -s / 2, s, s), Qt::AlignCenter, QString(QChar(name[0])));
  } else if (name == "mic.fill") {
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(QRectF(-s * 0.14, -s * 0.44, s * 0.28, s * 0.5), s * 0.14, s * 0.14);
    p.setPen(outline);
    p.setBrush(Qt::NoBrush);
    // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock.
    // Starting at 180 and sweeping 180 draws the lower half, whose lowest point at 0.22 s is where
    // the stem begins.
    p.drawArc(QRectF(-s * 0.26, -s * 0.2, s * 0.52, s * 0.42), 180 * 16, 180 * 16);
    p.drawLine(QPointF(0, s * 0.22), QPointF(0, s * 0.4));
    p.drawLine(QPointF(-s * 0.14, s * 0.4), QPointF(s * 0.14, s * 0.4));
  }
}

}  // namespace

bool hasSymbol(std::string_view name) {
  for (std::string_view s : kSymbols) {
    if (s == name) return true;
  }
  return false;
}

QPixmap symbolPixmap(std::string_view name, QColor color, int px) {
  const double dpr = 2.0;  // drawn at twice the size so it stays crisp on dense screens
  // For px = 18 the pixmap has 36 x 36 real pixels, but with the ratio set the painter still works
  // in 18 x 18 units. That is why drawSymbol gets px and not the doubled size.
  QPixmap pm(static_cast<int>(px * dpr), static_cast<int>(px * dpr));
  pm.setDevicePixelRatio(dpr);
  pm.fill(Qt::transparent);
  // An unknown name yields a fully transparent pixmap of the normal size, so layouts keep their
  // spacing.
  if (!hasSymbol(name)) return pm;
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  drawSymbol(p, name, color, px);
  return pm;
}

QIcon symbolIcon(std::string_view name, QColor color, int px) {
  QIcon icon;
  icon.addPixmap(symbolPixmap(name, color, px));
  QColor disabled = color;
  // Replaces the colour's own alpha instead of scaling it, so a colour that was already
  // translucent also ends at 35 %.
  disabled.setAlphaF(0.35f);
  icon.addPixmap(symbolPixmap(name, disabled, px), QIcon::Disabled);
  return icon;
}

QIcon menuBarIcon(QColor foreground) {
  QIcon icon;
  // Several sizes let the icon serve a panel of a different height without scaling one picture
  // far. The colour is baked in, so a new foreground needs a new icon.
  for (int px : {16, 18, 22, 24, 32}) icon.addPixmap(symbolPixmap("nuvro-menubar", foreground, px));
  return icon;
}

QPixmap appIconPixmap(int px) {
  const double dpr = 2.0;
  QPixmap pm(static_cast<int>(px * dpr), static_cast<int>(px * dpr));
  pm.setDevicePixelRatio(dpr);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(toQColor(kNuvroTeal));
  p.drawRoundedRect(QRectF(0, 0, px, px), px * 0.22, px * 0.22);
  p.translate(px / 2.0, px / 2.0);
  // drawWave reads the brush, so this is what makes the bars white on the teal tile.
  p.setBrush(Qt::white);
  drawWave(p, px * 0.66, px * 0.56, std::max(1.2, px / 12.0));
  return pm;
}

}  // namespace nv::shell
