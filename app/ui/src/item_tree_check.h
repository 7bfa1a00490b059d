#pragma once
// A layout check over a window's item tree, for the screen tests: a picture only shows that
// something was drawn, this says whether a user can read it. Every screen test calls it on the
// window it opened (each route, each dialog, at each screen size) and fails on any finding.
//
// What it reports, one line per finding, each starting with the screen's name:
//  - the window does not fit the available area of its screen;
//  - a scrolling area (a Flickable, a ListView) reaches past the window, so its end is never
//    seen;
//  - a visible text (Text, Label, the text of a Button, TextField, TextArea) lies partly or
//    wholly outside the window, or is cut by the clip of an item above it; inside a scrolling
//    area, a text cut by the area's edge is only scrolled, not cut;
//  - a text is cut in its own box (lines dropped, or clipped) without an elide: a text that
//    elides and is elided is intended;
//  - two visible texts overlap and nothing opaque is drawn between them;
//  - a text of a popup (a dialog, a sheet, a side page) has no opaque surface of that popup
//    under it, so the page shows through.
// Drawn means drawn by the window's renderer: an item whose layer carries an effect is left
// out entirely by the software renderer, and counts as not drawn there.
#include <QString>
#include <QStringList>

class QQuickWindow;

namespace lunvo::app::ui {

// The findings on the window as it is now (an empty list when there are none). `screen` names
// the screen in each line.
QStringList checkItemTree(QQuickWindow* window, const QString& screen);

}  // namespace lunvo::app::ui
