#include "ferry/base/ParseNumber.h"

#include "ferry/base/Logging.h"

namespace Ferry {

std::string NumberFaultText(NumberFault fault, uint64_t maxValue) {
    switch (fault) {
    case NumberFault::None:
        break;
    case NumberFault::Empty:
        return "is empty";
    case NumberFault::NotDigits:
        return "is not a plain decimal number";
    case NumberFault::TooLarge:
        // The whole of a field reads better as its width: 4294967295 is "32 bits".
        for (int bits : {8, 16, 32, 64})
            if (maxValue == (bits == 64 ? UINT64_MAX : (uint64_t(1) << bits) - 1))
                return formatMessage("does not fit %d bits", bits);
        return formatMessage("is more than %llu", (unsigned long long)maxValue);
    }
    return "";
}

}  // namespace Ferry
