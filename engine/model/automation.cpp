/*
 * Orders automation points with a stable sort, so points that match in both tick and id keep their
 * stored order.
 */
#include "engine/model/automation.h"

#include <algorithm>

namespace engine::automation {

void sort_points(std::vector<model::AutomationPoint>& points) {
  std::stable_sort(points.begin(), points.end(), [](const model::AutomationPoint& a, const model::AutomationPoint& b) {
    if (a.tick < b.tick) return true;
    if (b.tick < a.tick) return false;
    return a.id < b.id;
  });
}

}  // namespace engine::automation
