// The Account page: the review link to the maker's web site and this computer's identifier.
#pragma once
#include <string>

// The maker's review page: website_base_url + "/?src=app#reviews".
std::string review_url();

void account_tab();
