// The finishing of each stack. For now a stack is handed on as blended; the
// crop, channel registration and white balance come with the result files.

#include "Engine/FennikSession.hpp"

namespace fennik {

StackResult FennikSession::finishStack(StackResult raw, const StackSettings&) const { return raw; }

} // namespace fennik
