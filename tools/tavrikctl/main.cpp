// tavrikctl: the technician's command line over the till's own store and devices.
//
//   tavrikctl [--data-dir DIR] status
//   tavrikctl [--data-dir DIR] settings get KEY
//   tavrikctl [--data-dir DIR] settings set KEY VALUE
//
// Exit codes: 0 done, 1 the store, device or server refused, 2 usage.

#include "db/db.h"
#include "platform/data_dir.h"

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

using namespace tavrik;

namespace {

int usage() {
    std::cerr << "Usage: tavrikctl [--data-dir DIR] COMMAND\n"
                 "  status                   store path, schema version, counts, unsent documents, settings\n"
                 "  settings get KEY         one setting (secrets are shown masked)\n"
                 "  settings set KEY VALUE   store a setting (secrets are stored protected)\n";
    return 2;
}

std::string shown(const std::string& key, const std::string& value) {
    if (Db::isSecretSetting(key)) return value.empty() ? "" : "********";
    return value;
}

int showStatus(Db& db) {
    std::cout << "Базата: " << db.path().string() << "\n";
    std::cout << "Версия на схемата: " << db.schemaVersion() << "\n";
    for (Table t : {Table::items, Table::vendors, Table::cashiers, Table::receipts, Table::docs,
                    Table::requests, Table::reports, Table::messages, Table::events})
        std::cout << "  " << tableName(t) << ": " << db.count(t) << "\n";
    std::cout << "Настройки:\n";
    for (const auto& [k, v] : db.allSettings())
        std::cout << "  " << k << " = " << shown(k, v) << "\n";
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::optional<std::string> dataDir;
    if (args.size() >= 2 && args[0] == "--data-dir") {
        dataDir = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) return usage();
    try {
        auto db = dataDir ? Db::openIn(*dataDir) : Db::open();
        if (args[0] == "status" && args.size() == 1) return showStatus(*db);
        if (args[0] == "settings" && args.size() == 3 && args[1] == "get") {
            const auto v = db->setting(args[2]);
            if (!v) {
                std::cerr << "Няма настройка " << args[2] << "\n";
                return 1;
            }
            std::cout << shown(args[2], *v) << "\n";
            return 0;
        }
        if (args[0] == "settings" && args.size() == 4 && args[1] == "set") {
            db->setSetting(args[2], args[3]);
            return 0;
        }
        return usage();
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}
