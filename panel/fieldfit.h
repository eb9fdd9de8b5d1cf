// Fitting a display field's font to the values it shows.
#pragma once

#include <QStringList>

class QLineEdit;

// Narrows the field's font, where needed, just enough that each of `texts` shows whole in the
// field: the same face stretched horizontally, so its height, weight and kind stay as the layout
// sets them.
// A text that does not fit is scrolled by the field and loses its start: the minus sign.
void FitFontToTexts(QLineEdit* field, const QStringList& texts);
