// Windows test programs cannot start the Linux 7zz: the https_server_host
// that runs them packs the tree with it and sends the archive back.
#include "support/archive_builder.h"
#include "support/server_wire.h"


namespace vorn::test {

std::filesystem::path ArchiveBuilder::build(const std::vector<std::string>& switches,
                                            const std::vector<std::string>& items,
                                            const std::string& archive_name) {
    const std::filesystem::path archive = dir_.path() / archive_name;
    wire::Message request;
    request.head["op"] = "archive";
    request.head["archive_name"] = archive_name;
    request.head["switches"] = switches;
    request.head["items"] = items;
    request.head["folders"] = folders_;
    std::error_code ec;
    if (std::filesystem::exists(archive, ec)) {
        request.blob = read_file(archive);
        request.head["previous"] = request.blob.size();
    }
    auto& files = request.head["files"] = nlohmann::json::array();
    for (const auto& [name, content] : files_) {
        files.push_back({name, content.size()});
        request.blob += content;
    }
    write_file(archive, wire::call_host(std::move(request)).blob);
    return archive;
}

}  // namespace vorn::test
