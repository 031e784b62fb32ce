// Writes the rich fixture meeting as DOCX, as the HTML page and (through the
// helper) as PDF into a folder, for real readers to check: export_sample DIR.

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "app/export/docx.h"
#include "app/export/page.h"
#include "app/tests/export_fixture.h"
#include "helper_client/helper.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: export_sample DIR\n");
        return 2;
    }
    const std::filesystem::path dir(argv[1]);
    const auto material = app::testing::rich_meeting();
    const auto docx = app::exports::docx::build(material);
    if (!docx) {
        std::fprintf(stderr, "docx: %s\n", docx.error().debug().c_str());
        return 1;
    }
    std::ofstream(dir / "sample.docx", std::ios::binary) << *docx;
    const auto page = app::exports::page_html(material);
    std::ofstream(dir / "sample.html", std::ios::binary) << page;
    const auto helper = helper_client::Helper::locate();
    if (!helper) {
        std::fprintf(stderr, "helper: %s\n", helper.error().message().c_str());
        return 1;
    }
    if (auto printed = helper->html_to_pdf(page, dir / "sample.pdf"); !printed) {
        std::fprintf(stderr, "pdf: %s\n", printed.error().message().c_str());
        return 1;
    }
    return 0;
}
