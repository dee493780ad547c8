/*
 * A campaign's id and name, compared member by member.
 */
#pragma once

#include <string>

namespace quillmark {

struct CampaignSummary {
    std::string id;
    std::string name;

    bool operator==(const CampaignSummary &) const = default;
};

} // namespace quillmark
