// Words and exit statuses for the driver's result codes.
#include "ResultWords.h"

#include "DyxDriver.h"

namespace host {

const std::array<ResultWords, 3> kResultWords = {{
    {DYX_DONE, "done", 0},
    {DYX_REFUSED, "refused: the address, data type or reply was not accepted", 1},
    {DYX_COMMUNICATION_FAILED, "communication failed: no answer from the controller, or the port did not open", 2},
}};

// The three rows are searched in order; an unknown code keeps its value and gets exit status 70.
ResultWords WordsForResult(std::uint32_t result) {
    for (const ResultWords& row : kResultWords) {
        if (row.Result == result) return row;
    }
    return {result, "the driver returned a result it does not define", kExitUnknownResult};
}

// The larger number wins, which matches seriousness because the table's statuses rise 0, 1, 2 and
// 70 lies above them all.
int WorseExitStatus(int first, int second) {
    return first > second ? first : second;
}

} // namespace host
