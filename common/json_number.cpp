#include "common/json_number.h"

#include <cstdlib>

double json_double(const nlohmann::json& object, const std::string& key)
{
    if (!object.is_object())
        return -1.0;
    auto it = object.find(key);
    if (it == object.end())
        return -1.0;
    if (it->is_number())
        return it->get<double>();
    if (it->is_string()) {
        const std::string& s = it->get_ref<const std::string&>();
        const char* begin = s.c_str();
        char* end = nullptr;
        double v = strtod(begin, &end);
        if (end == begin)
            return -1.0;
        return v;
    }
    return -1.0;
}
