#!/usr/bin/python3
"""Writes the small documents the document-tool tests read. The files are committed; run this
again only to change them. The legacy .xls file needs python3-xlwt."""
import os
import struct
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))


def path(name):
    return os.path.join(HERE, name)


def write_zip(name, entries):
    with zipfile.ZipFile(path(name), "w", zipfile.ZIP_DEFLATED) as archive:
        for entry, content in entries:
            archive.writestr(entry, content)


W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'


def docx():
    body = (
        f'<?xml version="1.0" encoding="UTF-8"?><w:document {W}><w:body>'
        '<w:p><w:r><w:t>Hello</w:t></w:r></w:p>'
        '<w:p><w:r><w:t xml:space="preserve">World</w:t></w:r></w:p>'
        '<w:p><w:r><w:t>Fish &amp; Chips</w:t></w:r><w:r><w:tab/></w:r></w:p>'
        '<w:p><w:del><w:r><w:delText>gone</w:delText></w:r></w:del></w:p>'
        '</w:body></w:document>'
    )
    write_zip("hello.docx", [("[Content_Types].xml", "<Types/>"), ("word/document.xml", body)])
    write_zip("empty_body.docx", [("word/document.xml", f"<w:document {W}><w:body/></w:document>")])
    write_zip("no_document.docx", [("word/styles.xml", "<w:styles/>")])
    # Three hundred megabytes of one letter compress to a few hundred kilobytes.
    with zipfile.ZipFile(path("bomb.docx"), "w", zipfile.ZIP_DEFLATED, compresslevel=9) as archive:
        with archive.open("word/document.xml", "w", force_zip64=True) as entry:
            chunk = b"a" * (1 << 20)
            for _ in range(300):
                entry.write(chunk)
    with open(path("legacy.docx"), "wb") as out:
        out.write(b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + b"\0" * 504)


XLSX_NS = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
REL_NS = 'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"'


def xlsx():
    workbook = (
        f'<workbook {XLSX_NS} {REL_NS}><workbookPr/><sheets>'
        '<sheet name="Data" sheetId="1" r:id="rId1"/>'
        '<sheet name="Offset" sheetId="2" r:id="rId2"/>'
        '</sheets></workbook>'
    )
    rels = (
        '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        '<Relationship Id="rId1" Type="worksheet" Target="worksheets/sheet1.xml"/>'
        '<Relationship Id="rId2" Type="worksheet" Target="/xl/worksheets/sheet2.xml"/>'
        '</Relationships>'
    )
    shared = (
        f'<sst {XLSX_NS}><si><t>name</t></si><si><r><t>rich </t></r><r><t>text</t></r>'
        '<rPh><t>phonetic</t></rPh></si><si><t>a\tb</t></si></sst>'
    )
    styles = (
        f'<styleSheet {XLSX_NS}><numFmts><numFmt numFmtId="164" formatCode="yyyy-mm-dd"/>'
        '</numFmts><cellXfs><xf numFmtId="0"/><xf numFmtId="164"/><xf numFmtId="46"/></cellXfs>'
        '</styleSheet>'
    )
    sheet1 = (
        f'<worksheet {XLSX_NS}><sheetData>'
        '<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c>'
        '<c r="C1" t="s"><v>2</v></c></row>'
        '<row r="2"><c r="A2"><v>3</v></c><c r="B2"><v>0.1</v></c><c r="C2" t="b"><v>1</v></c>'
        '<c r="D2" t="e"><v>#DIV/0!</v></c></row>'
        '<row r="3"><c r="A3" s="1"><v>45292</v></c><c r="B3" t="inlineStr"><is><t>inline</t></is>'
        '</c><c r="C3"><v>-5</v></c><c r="D3"><v>1E+20</v></c></row>'
        '</sheetData></worksheet>'
    )
    sheet2 = (
        f'<worksheet {XLSX_NS}><sheetData>'
        '<row r="5"><c r="C5" t="str"><v>first</v></c><c r="D5"><v>2</v></c></row>'
        '<row r="6"><c r="D6"><v>3</v></c></row>'
        '</sheetData></worksheet>'
    )
    write_zip(
        "book.xlsx",
        [
            ("xl/workbook.xml", workbook),
            ("xl/_rels/workbook.xml.rels", rels),
            ("xl/sharedStrings.xml", shared),
            ("xl/styles.xml", styles),
            ("xl/worksheets/sheet1.xml", sheet1),
            ("xl/worksheets/sheet2.xml", sheet2),
        ],
    )


def varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def record(kind, data=b""):
    return varint(kind) + varint(len(data)) + data


def wide(text):
    encoded = text.encode("utf-16-le")
    return struct.pack("<I", len(encoded) // 2) + encoded


def cell(col, style=0):
    return struct.pack("<II", col, style)


def xlsb():
    workbook = record(153, struct.pack("<I", 0)) + record(156, struct.pack("<II", 0, 1) + wide("rId1") + wide("Binary"))
    rels = (
        '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        '<Relationship Id="rId1" Type="worksheet" Target="worksheets/sheet1.bin"/>'
        '</Relationships>'
    )
    shared = record(19, b"\0" + wide("shared"))
    rk_int = (7 << 2) | 0x02
    sheet = (
        record(0, struct.pack("<I", 0))
        + record(7, cell(0) + struct.pack("<I", 0))
        + record(2, cell(1) + struct.pack("<I", rk_int))
        + record(5, cell(2) + struct.pack("<d", 2.5))
        + record(0, struct.pack("<I", 1))
        + record(4, cell(0) + b"\x01")
        + record(3, cell(1) + b"\x2a")
        + record(6, cell(2) + wide("inline"))
    )
    write_zip(
        "book.xlsb",
        [
            ("xl/workbook.bin", workbook),
            ("xl/_rels/workbook.bin.rels", rels),
            ("xl/sharedStrings.bin", shared),
            ("xl/worksheets/sheet1.bin", sheet),
        ],
    )


ODS_NS = (
    'xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
    'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
    'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
    'xmlns:calcext="urn:org:documentfoundation:names:experimental:calc:xmlns:calcext:1.0"'
)


def ods():
    content = (
        f'<office:document-content {ODS_NS}><office:body><office:spreadsheet>'
        '<table:table table:name="Plan">'
        '<table:table-row>'
        '<table:table-cell office:value-type="string"><text:p>two<text:s text:c="2"/>spaces</text:p></table:table-cell>'
        '<table:table-cell office:value-type="float" office:value="3"/>'
        '<table:table-cell office:value-type="boolean" office:boolean-value="true"/>'
        '</table:table-row>'
        '<table:table-row table:number-rows-repeated="2">'
        '<table:table-cell table:number-columns-repeated="2" office:value-type="float" office:value="1.5"/>'
        '<table:table-cell office:value-type="date" office:date-value="2024-01-01"/>'
        '</table:table-row>'
        '<table:table-row table:number-rows-repeated="1048000"><table:table-cell table:number-columns-repeated="1024"/></table:table-row>'
        '</table:table>'
        '<table:table table:name="Second"><table:table-row>'
        '<table:table-cell office:value-type="string"><office:annotation><text:p>note</text:p></office:annotation>'
        '<text:p>line one</text:p><text:p>line two</text:p></table:table-cell>'
        '<table:table-cell calcext:value-type="error"><text:p>#N/A</text:p></table:table-cell>'
        '</table:table-row></table:table>'
        '</office:spreadsheet></office:body></office:document-content>'
    )
    write_zip("book.ods", [("mimetype", "application/vnd.oasis.opendocument.spreadsheet"), ("content.xml", content)])


def xls():
    import xlwt

    book = xlwt.Workbook()
    sheet = book.add_sheet("Legacy")
    sheet.write(0, 0, "label")
    sheet.write(0, 1, 42)
    sheet.write(1, 0, 2.25)
    sheet.write(1, 1, "second")
    book.save(path("book.xls"))


def pdf():
    stream = b"BT /F1 24 Tf 72 720 Td (Hello PDF) Tj ET"
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        b"/Resources << /Font << /F1 5 0 R >> >> >>",
        b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    ]
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for number, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    with open(path("hello.pdf"), "wb") as handle:
        handle.write(out)


if __name__ == "__main__":
    docx()
    xlsx()
    xlsb()
    ods()
    xls()
    pdf()
