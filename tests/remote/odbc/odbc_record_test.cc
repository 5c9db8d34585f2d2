// Records of an ODBC-linked channel against their text images: the
// conversions on their own, and a record written through the SQL mapper
// as its image, read back and converted, on SQLite and PostgreSQL.
#include <cstring>

#include "files/files.h"
#include "files/io.h"
#include "remote/odbc_record.h"
#include "values/memory.h"
#include "tests/dictionary/dict_fixture.h"
#include "tests/remote/odbc/odbc_world.h"

namespace odbc_test {
namespace {

// CODE text; AMT and ITEMS (an array) stored in storage code 3, QTY in 6;
// DAY5 a day number (739000 is in 2024), STAMP a day number with its time (type 5 of width
// 6: twelve characters), DAY7 a date of type 7; NOTE text. QKSV1 as a
// text-linked channel with key length 10 sees it: the key (9 bytes), the
// row's two dates, the text's width and the text.
const char* const FORMAT = R"(
file direct 256
format ORD
  name CODE length=6
  name AMT length=5 storage=3 scale=3
  name QTY length=4 storage=6 scale=1
  name DAY5 length=4 type=5
  name STAMP length=6 type=5
  name DAY7 length=3 type=7
  name ITEMS length=2 storage=3 scale=1 occurs=3
  name NOTE length=8
end
format QKSV1
  name KEY-FIELD length=9
  name CREATE-DATE length=6 type=5
  name CHANGE-DATE length=6 type=5
  name TEXT-WIDTH length=3
  name TEXT-FIELD length=255
end
)";

class OdbcRecords : public DictSession {
 protected:
  void SetUp() override {
    DictSession::SetUp();
    Dictionary(FORMAT);
    ASSERT_EQ(Format("#ORD"), 0);
    block_ = BlockOf("ORD");
    ASSERT_NE(block_, 0);
    f_ = dict_format_by_number(block_);
  }
  // The format's record after the assignments of one order.
  std::string Order(const std::string& code, const std::string& amount, const std::string& day) {
    EXPECT_EQ(Assign(block_, 1, code), 0);
    EXPECT_EQ(Assign(block_, 2, amount, 0, true), 0);
    EXPECT_EQ(Assign(block_, 3, "42", 0, true), 0);
    EXPECT_EQ(Assign(block_, 4, day, 0, true), 0);
    EXPECT_EQ(Assign(block_, 5, day + ".5", 0, true), 0);
    EXPECT_EQ(Assign(block_, 6, "12312005"), 0);
    EXPECT_EQ(Assign(block_, 7, "7", 1, true), 0);
    EXPECT_EQ(Assign(block_, 7, "-8", 3, true), 0);
    EXPECT_EQ(Assign(block_, 8, "NOTE"), 0);
    return Record(block_).substr(f_->data_start);
  }
  // The text widths of the image's fields, in order (arrays per element).
  std::vector<uint16_t> Widths() const {
    std::vector<uint16_t> w;
    for (uint32_t n = 1; n <= f_->count; ++n) {
      const uint8_t* a = dict_attr_of(f_, n);
      const int count = (a[4] & 0x10) ? dict_occurrences_of(f_, n) : 1;
      for (int i = 0; i < count; ++i) w.push_back(sql_text_width(a));
    }
    return w;
  }
  uint8_t block_ = 0;
  FormatBlock* f_ = nullptr;
};

std::string Image(FormatBlock* f, const std::string& rec) {
  std::string image;
  EXPECT_EQ(sql_record_to_text(f, reinterpret_cast<const uint8_t*>(rec.data()), static_cast<uint32_t>(rec.size()),
                               &image),
            1);
  return image;
}

std::string Back(FormatBlock* f, const std::string& image, int first_only = 0) {
  std::string rec;
  EXPECT_EQ(sql_record_from_text(f, reinterpret_cast<const uint8_t*>(image.data()),
                                 static_cast<uint32_t>(image.size()), first_only, &rec),
            1);
  return rec;
}

// The image holds every field at its text width, numbers and dates as
// text, and converts back to the same stored bytes.
TEST_F(OdbcRecords, RecordAndImageRoundTrip) {
  const std::string rec = Order("A00001", "-123.45", "739000");
  const std::string image = Image(f_, rec);
  const std::vector<uint16_t> widths = Widths();
  size_t at = 0;
  std::vector<std::string> cut;
  for (uint16_t w : widths) {
    ASSERT_LE(at + w, image.size()) << image;
    cut.push_back(image.substr(at, w));
    at += w;
  }
  EXPECT_EQ(at, image.size());
  EXPECT_EQ(cut[0], "A00001");
  EXPECT_NE(cut[1].find("123.45"), std::string::npos) << cut[1];
  EXPECT_NE(cut[1].find('-'), std::string::npos) << cut[1];
  EXPECT_NE(cut[2].find("42"), std::string::npos) << cut[2];
  EXPECT_EQ(cut[4].size(), 12u);
  EXPECT_EQ(cut[4], cut[3] + "120000") << "a date with its time: the date, then noon";
  EXPECT_EQ(cut[9], "NOTE    ");
  // A record longer than the format's is cut, a shorter one padded.
  EXPECT_EQ(Image(f_, rec + "XYZ"), image);
  // Back to the stored bytes, from a clean format record.
  ASSERT_EQ(Format("#ORD", 1), 0);
  EXPECT_EQ(Back(f_, image), rec);
  // A blank date text (a NULL column) gives a blank date, never the date
  // that the format's record held from another record: DAY5 (type 5 of
  // width 4) its empty marker, STAMP (width 6) blanks.
  const std::string other = Order("B00002", "5", "738000");
  std::string blank_dates = image;
  const size_t day_at = widths[0] + widths[1] + widths[2];
  blank_dates.replace(day_at, widths[3] + widths[4], std::string(widths[3] + widths[4], ' '));
  const std::string mixed = Back(f_, blank_dates);
  const size_t day5 = dict_attr_start(dict_attr_of(f_, 4)) - 1 - f_->data_start;
  const size_t stamp = dict_attr_start(dict_attr_of(f_, 5)) - 1 - f_->data_start;
  EXPECT_NE(other.substr(day5, 4), std::string("\x80\0\0\0", 4));
  EXPECT_EQ(mixed.substr(day5, 4), std::string("\x80\0\0\0", 4));
  EXPECT_EQ(mixed.substr(stamp, 6), std::string(6, ' '));
  EXPECT_EQ(mixed.substr(0, 6), "A00001");
  // The existence read's image holds the first field only.
  EXPECT_EQ(Back(f_, "C00003", 1).substr(0, 6), "C00003");
  // A cut image is refused, not read past its end.
  std::string rest;
  EXPECT_EQ(sql_record_from_text(f_, reinterpret_cast<const uint8_t*>(image.data()), 10, 0, &rest), 0);
}

// Keys from a stored record, and their text form: a numeric segment
// becomes its field's text; control bytes stay.
TEST_F(OdbcRecords, KeysFromRecordsAndAsText) {
  const std::string rec = Order("A\x01" "0001", "-123.45", "739000");
  OdbcKeyEntry key{};
  key.flags = ODBC_KEY_CONVERTS;
  key.nseg = 2;
  key.seg[0] = {0, 6, 0, 0, 1, 0};
  const uint8_t* amt = dict_attr_of(f_, 2);
  key.seg[1] = {static_cast<uint16_t>(dict_attr_start(amt) - 1 - f_->data_start), 0, 0, 0, 2, 0};
  uint8_t out[ODBC_KEY_AREA];
  uint16_t len = sql_key_from_record(f_, key, reinterpret_cast<const uint8_t*>(rec.data()),
                                     static_cast<uint32_t>(rec.size()), out);
  EXPECT_EQ(len, 11);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 11), rec.substr(0, 11));
  EXPECT_EQ(out[11], 0);
  ASSERT_EQ(sql_key_to_text(f_, key, out, &len), 1);
  const std::string image = Image(f_, rec);
  const uint16_t amount_width = sql_text_width(amt);
  EXPECT_EQ(len, 6 + amount_width);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), "A\x01" "0001" + image.substr(6, amount_width));
  // A key without numeric segments stays as it is, control bytes and all:
  // the text names the record's own row.
  OdbcKeyEntry plain{};
  plain.nseg = 1;
  plain.seg[0] = {0, 6, 0, 0, 1, 0};
  len = sql_key_from_record(f_, plain, reinterpret_cast<const uint8_t*>(rec.data()),
                            static_cast<uint32_t>(rec.size()), out);
  ASSERT_EQ(sql_key_to_text(f_, plain, out, &len), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), "A\x01" "0001");
}

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint32_t Size(const std::string& s) { return static_cast<uint32_t>(s.size()); }

class OdbcTextRecords : public OdbcRecords {
 protected:
  void SetUp() override {
    OdbcRecords::SetUp();
    ASSERT_EQ(Format("#QKSV1"), 0);
    qblock_ = BlockOf("QKSV1");
    ASSERT_NE(qblock_, 0);
    q_ = dict_format_by_number(qblock_);
  }
  void TearDown() override {
    g_cur_chan_dlink_text = 0;
    OdbcRecords::TearDown();
  }
  // Field n (a date) assigned a day number, and its stored bytes.
  std::string StoredDate(int n, const std::string& day) {
    EXPECT_EQ(Assign(qblock_, n, day, 0, true), 0);
    return Record(qblock_).substr(dict_attr_start(dict_attr_of(q_, n)) - 1, 6);
  }
  // The text ORD's STAMP (the same kind of date) is written as for a day.
  std::string StampText(const std::string& day) {
    const std::vector<uint16_t> w = Widths();
    return Image(f_, Order("A00001", "1", day)).substr(w[0] + w[1] + w[2] + w[3], 12);
  }
  uint8_t qblock_ = 0;
  FormatBlock* q_ = nullptr;
};

// A text-linked record: the two dates in front are written out as text
// (the key and the text untouched); the reply, the key before the image,
// converts back to the key and the record.
TEST_F(OdbcTextRecords, TextLinkedRecordRoundTrip) {
  const std::string created_text = StampText("739000");
  const std::string changed_text = StampText("739010");
  ASSERT_NE(created_text, changed_text);
  const std::string created = StoredDate(2, "739000.5");
  const std::string changed = StoredDate(3, "739010.5");
  const std::string rest = std::string("012") + "Line\x01 one\n";
  const std::string rec = created + changed + rest;
  std::string image;
  ASSERT_EQ(sql_text_record_to_text(q_, Bytes(rec), Size(rec), &image), 1);
  EXPECT_EQ(image, created_text + changed_text + rest);
  // Back, from a clean format record.
  ASSERT_EQ(Format("#QKSV1", 1), 0);
  const std::string reply = "KEY000001" + image;
  std::string back;
  ASSERT_EQ(sql_text_record_from_text(q_, 9, Bytes(reply), Size(reply), 0, &back), 1);
  EXPECT_EQ(back, "KEY000001" + rec);
  // The key is as wide as the channel's key, whatever width the dictionary
  // gave QKSV1's first field.
  const std::string short_key = "K1" + image;
  ASSERT_EQ(sql_text_record_from_text(q_, 2, Bytes(short_key), Size(short_key), 0, &back), 1);
  EXPECT_EQ(back, "K1" + rec);
  // A blank date (NULL) reads back blank, never as the date the format's
  // record held from another row.
  ASSERT_NE(StoredDate(3, "738000.5"), changed);
  std::string blank = reply;
  blank.replace(9 + 12, 12, std::string(12, ' '));
  ASSERT_EQ(sql_text_record_from_text(q_, 9, Bytes(blank), Size(blank), 0, &back), 1);
  EXPECT_EQ(back, "KEY000001" + created + std::string(6, ' ') + rest);
  // The existence read's reply holds the key alone.
  ASSERT_EQ(sql_text_record_from_text(q_, 9, Bytes(reply), 9, 1, &back), 1);
  EXPECT_EQ(back, "KEY000001");
  // Cut images and records are refused, never read past their end: a
  // reply cut in the key or in the second date, a record short of its
  // dates.
  EXPECT_EQ(sql_text_record_from_text(q_, 9, Bytes(reply), 5, 1, &back), 0);
  EXPECT_EQ(sql_text_record_from_text(q_, 9, Bytes(reply), 9 + 12 + 5, 0, &back), 0);
  EXPECT_EQ(sql_text_record_to_text(q_, Bytes(rec), 11, &image), 0);
  // On the working channel, through the I/O buffer's record.
  g_cur_chan_dlink_text = 1;
  g_cur_key_len = 10;  // the prefix byte and the key
  const uint32_t at = chan_io_key_area();
  ASSERT_EQ(buf_io_reserve(at + 2 + reply.size()), 0);
  const uint16_t n = static_cast<uint16_t>(reply.size());
  std::memcpy(g_io_buffer + at, &n, 2);
  std::memcpy(g_io_buffer + at + 2, reply.data(), reply.size());
  ASSERT_EQ(sql_odbc_record_from_text(q_, 5), 1);
  uint16_t m;
  std::memcpy(&m, g_io_buffer + at, 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(g_io_buffer + at + 2), m), "KEY000001" + rec);
}

// A text-linked key: byte 255 and the record's first key length - 1 bytes;
// its text form is the bytes after the prefix.
TEST_F(OdbcTextRecords, TextLinkedKeys) {
  const std::string rec = "AB\x01" "C\nDEFGHIJ";
  uint8_t out[ODBC_KEY_AREA];
  std::memset(out, 0xEE, sizeof out);
  ASSERT_EQ(sql_text_key_from_record(Bytes(rec), Size(rec), 10, out), 10);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 10), "\xFF" + rec.substr(0, 9));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 10), ODBC_KEY_AREA - 10), std::string(ODBC_KEY_AREA - 10, '\0'));
  // Past the record's end the key is zero.
  ASSERT_EQ(sql_text_key_from_record(Bytes(rec), 4, 10, out), 10);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 10), "\xFF" "AB\x01" "C" + std::string(5, '\0'));
  // A key length the key area cannot hold, or none, gives no key.
  std::memset(out, 0xEE, sizeof out);
  EXPECT_EQ(sql_text_key_from_record(Bytes(rec), Size(rec), ODBC_KEY_AREA + 1, out), 0);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(sql_text_key_from_record(Bytes(rec), Size(rec), 0, out), 0);
  // On the working channel: the channel's key length, no key table.
  g_cur_chan_dlink_text = 1;
  g_cur_key_len = 10;
  ASSERT_EQ(sql_odbc_key_from_record(q_, nullptr, 0, Bytes(rec), Size(rec)), 10);
  ASSERT_EQ(sql_odbc_key_to_text(q_, OdbcKeyEntry{}), 1);
  // The text form keeps every byte: control bytes name the row's own key.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(g_cur_key), 10), "\xFF" "AB\x01" "C\nDEFG");
}

class OdbcRecordsThroughSql : public OdbcRecords, public ::testing::WithParamInterface<Source> {};

// The image written by the mapper (request 2) and read back by key
// (request 5) converts to the record that was written.
TEST_P(OdbcRecordsThroughSql, WrittenImageReadsBackAsTheRecord) {
  ODBC_REQUIRE(source_missing(GetParam()));
  if (GetParam() == Source::SQLITE) fresh_sqlite("records");
  const std::string table = GetParam() == Source::SQLITE ? "ORD_S" : "ORD_P";
  {
    Raw raw(GetParam());
    raw.exec("DROP TABLE \"" + table + "\"");
  }
  std::vector<Field> fields;
  for (uint32_t n = 1; n <= f_->count; ++n) {
    const uint8_t* a = dict_attr_of(f_, n);
    Field fd{std::string(reinterpret_cast<const char*>(f_->sec[FSEC_NAMES] + (n - 1) * f_->name_width), 20),
             dict_attr_stored_len(a)};
    while (!fd.name.empty() && fd.name.back() == ' ') fd.name.pop_back();
    fd.kind = dict_attr_storage_code(a);
    fd.nibble = dict_attr_decimals(a);
    fd.date = dict_attr_value_kind(a);
    if (n == 1) fd.flags = 0x40;
    if (a[4] & 0x10) {
      fd.flags |= 0x10;
      fd.occurs = static_cast<uint16_t>(dict_occurrences_of(f_, n));
    }
    fields.push_back(fd);
  }
  Chan ch(1);
  ASSERT_TRUE(ch.connect(GetParam())) << std::hex << g_io_status;
  ASSERT_EQ(ch.send(14, open_payload(table, "", fields, {{0, {{1, 0, 0, 0}}}})), 0u);
  const std::string first = Order("A00001", "-123.45", "739000");
  const std::string second = Order("B00002", "7.5", "738500");
  for (const std::string& rec : {first, second}) ASSERT_EQ(ch.send_text(2, Image(f_, rec)), 0u);
  for (const std::string& rec : {first, second}) {
    ASSERT_EQ(Format("#ORD", 1), 0);
    ASSERT_EQ(ch.read(5, 0, rec.substr(0, 6)), 0u);
    EXPECT_EQ(Back(f_, ch.record()), rec) << rec.substr(0, 6);
  }
  ch.close();
  sql_table_reset_all();
}

INSTANTIATE_TEST_SUITE_P(Sources, OdbcRecordsThroughSql, ::testing::Values(Source::SQLITE, Source::POSTGRES),
                         [](const ::testing::TestParamInfo<Source>& i) { return std::string(source_name(i.param)); });

}  // namespace
}  // namespace odbc_test
