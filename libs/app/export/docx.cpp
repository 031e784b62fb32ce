/*
 * Composes the meeting into a Doc and packs its parts in memory into one package, whose bytes
 * finish() returns. The picture count shapes the content types and the relationships, so both read
 * it before take_media is called.
 */
#include "app/export/docx.h"

#include <fmt/format.h>

#include "app/export/docx_internal.h"

namespace app::exports::docx {

std::string document_xml(const ExportMaterial& material) { return compose(material).document_xml(true); }

Result<std::string> build(const ExportMaterial& material) {
    Doc doc = compose(material);
    Package package;
    package.add("[Content_Types].xml", content_types(doc.pictures() > 0));
    package.add("_rels/.rels", std::string(package_rels));
    package.add("word/document.xml", doc.document_xml(true));
    package.add("word/styles.xml", styles_xml());
    package.add("word/numbering.xml", doc.numbering_xml());
    package.add("word/_rels/document.xml.rels", document_rels(doc.pictures()));
    auto media = doc.take_media();
    // File names count from 1, so index 0 becomes word/media/image1.png.
    for (std::size_t i = 0; i < media.size(); ++i)
        package.add(fmt::format("word/media/image{}.png", i + 1), std::move(media[i]), false);
    return package.finish();
}

}  // namespace app::exports::docx
