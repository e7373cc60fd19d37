// Result inspection, frame browsing and alignment-point editing. (A stand-in
// until the inspection code lands: the histogram stays empty.)

#include "Model/AppModel.hpp"

namespace fennik {

void AppModel::updateHistogram() { assign(histogram_, std::vector<HistBin>{}, &AppModel::histogramChanged); }

} // namespace fennik
