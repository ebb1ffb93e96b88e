#include "services/remote_link.h"

#include "common/files.h"
#include "common/outside_json.h"

#include <nlohmann/json.hpp>

using nlohmann::json;

RemoteLink remote_link;
std::string relay_ca_file;

bool remote_link_usable(const RemoteLink& link)
{
    return link.url.compare(0, 8, "https://") == 0 && link.key.size() >= 16 && link.token.size() >= 32;
}

bool read_text_member(const json& object, const char* name, std::string& out)
{
    auto it = object.find(name);
    if (it == object.end())
        return true;
    if (!it->is_string())
        return false;
    out = it->get<std::string>();
    return true;
}

bool parse_remote_link(const std::string& text, RemoteLink& out)
{
    json doc = parse_outside_json(text, false);
    RemoteLink link;
    if (doc.is_discarded() || !doc.is_object() || !read_text_member(doc, "url", link.url) ||
        !read_text_member(doc, "key", link.key) || !read_text_member(doc, "token", link.token)) {
        out.enabled = false;
        return false;
    }
    auto qr = doc.find("qr");
    if (qr != doc.end() && qr->is_array())
        for (const json& row : *qr)
            if (row.is_string())
                link.qr.push_back(row.get<std::string>());
    link.enabled = remote_link_usable(link);
    out = std::move(link);
    return out.enabled;
}

bool load_remote_link()
{
    std::string text = read_file(std::filesystem::path("data") / "remote.json");
    if (text.empty())
        return false;
    return parse_remote_link(text, remote_link);
}

std::string phone_link_text(const RemoteLink& link)
{
    return link.url + "/r/" + link.token;
}
