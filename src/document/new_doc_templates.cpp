/*
 * Holds the fixed package texts that write_package in new_doc.cpp puts into a new document, each
 * filled through replaced() at its single slot. Writer gets a mimetype, a manifest listing the
 * root and content.xml, and a content part whose automatic-styles element defines Brindlewick_H1
 * for the title heading. Word gets content types that mark word/document.xml as the main part, a
 * package relationship pointing at that part, and a document whose body holds {BODY} and then the
 * body's closing section properties.
 */
#include "document/new_doc_templates.h"

namespace bw {

const std::string_view ODT_MIMETYPE = "application/vnd.oasis.opendocument.text";

// Lists the root entry with the text media type and content.xml; no other part is named, and the
// package written holds no others.
const std::string_view ODT_MANIFEST =
    R"x(<?xml version="1.0" encoding="UTF-8"?>
<manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0" manifest:version="1.2">
 <manifest:file-entry manifest:full-path="/" manifest:version="1.2" manifest:media-type="application/vnd.oasis.opendocument.text"/>
 <manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/>
</manifest:manifest>
)x";

// The closing "</office:automatic-styles>" gives writer_styles_edit its first choice of place for
// the H2 and H3 styles later. The heading sits inside "<office:text>", whose closing tag is where
// odt_fragment_edit puts batches.
const std::string_view ODT_CONTENT_TEMPLATE =
    R"x(<?xml version="1.0" encoding="UTF-8"?>
<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" office:version="1.2"><office:automatic-styles><style:style style:name="Brindlewick_H1" style:family="paragraph"><style:paragraph-properties fo:margin-bottom="0.3cm"/><style:text-properties fo:font-size="20pt" fo:font-weight="bold"/></style:style></office:automatic-styles><office:body><office:text><text:h text:style-name="Brindlewick_H1" text:outline-level="1">{TITLE}</text:h></office:text></office:body></office:document-content>
)x";

const std::string_view DOCX_CONTENT_TYPES =
    R"x(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>)x";

const std::string_view DOCX_RELS =
    R"x(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>)x";

// The "<w:sectPr>" after {BODY} is the body's own closing section properties, with no "</w:p>"
// after it. docx_fragment_edit puts later batches in front of it, so they follow the title.
const std::string_view DOCX_DOCUMENT_TEMPLATE =
    R"x(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>{BODY}<w:sectPr><w:pgSz w:w="12240" w:h="15840"/><w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440" w:header="720" w:footer="720" w:gutter="0"/></w:sectPr></w:body></w:document>)x";

// {} receives the docx-escaped title, and the whole paragraph replaces {BODY} in the document
// template.
const std::string_view DOCX_TITLE_PARAGRAPH =
    R"x(<w:p><w:pPr><w:spacing w:after="160"/><w:outlineLvl w:val="0"/></w:pPr><w:r><w:rPr><w:b/><w:sz w:val="40"/></w:rPr><w:t xml:space="preserve">{}</w:t></w:r></w:p>)x";

}  // namespace bw
