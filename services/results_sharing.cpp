#include "services/results_sharing.h"

void share_live_fill(Engine&, const Position&)
{
    // The report itself comes with results sharing.
}
