#pragma once
// The window's icons: the desktop theme's icon where the theme has one, else
// a small drawing of our own (a bare or offscreen desktop has no theme). The
// step symbols and the marks of the application are always our own drawings.

#include "Model/Step.hpp"

#include <QIcon>

namespace fennik::Icons {

// The application's own icon (a planet disc under an alignment grid).
QIcon application();
// The symbol of a workflow step.
QIcon step(Step step);
QIcon zoomIn();
QIcon zoomOut();
QIcon folder();
// The assistant's mark.
QIcon sparkles();

} // namespace fennik::Icons
