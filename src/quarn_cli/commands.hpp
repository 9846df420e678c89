// The dump and front-end commands of `quarn`: each returns the process exit status.
#pragma once

#include <string>

namespace quarn {

int cmd_tokens(const std::string& path);
int cmd_ast(const std::string& path);
int cmd_frontend_status();
int cmd_frontend_compare(const std::string& path);

}  // namespace quarn
