/*
 * Runs the service; an escaping std::exception is reported on stderr and ends with status 1.
 */
#include <cstdio>

#include "common/error.h"
#include "server/startup.h"

int main(int argc, char** argv) {
    try {
        return quillmere::run_service(argc, argv);
    } catch (const std::exception& e) {
        std::fputs(quillmere::error_report(e).c_str(), stderr);
        return 1;
    }
}
