// The documents as the head office receives them: keys in their order, reals written as reals, the VAT
// arithmetic of receipts in its fixed order.

#include "velm/sync.h"

#include <gtest/gtest.h>

namespace tavrik {
namespace {

using Sync = SyncService;

// Pins the exact JSON text and settings rules that the static functions of SyncService produce,
// using records built in memory. Whole documents are compared as dumped strings, so a change in
// key order, a null, or a real losing its ".0" fails a test even when the values are equal. The
// register code "17" is passed separately and comes out as pos_code in receipts and reports, but
// as cash_id in requests and stock documents. The last tests cover the operator's summary line and
// the parsing of the sync interval. No test depends on another, as each builds its own input.
TEST(Payload, ReceiptWithDeviceDateAndPaidAmount) {
    // Competing inputs differ on purpose, so the expected text shows which one wins. The device
    // date is seven seconds later than created_at and fills both for_date and createdon, and the
    // barcode is sent as item_num instead of num 101.
    Record r{{{"id", std::int64_t{1}},
              {"cashier_id", std::int64_t{3}},
              {"created_at", std::string("2025-03-07T09:05:03")},
              {"total", 3.3},
              {"paid", 5.0},
              {"status", std::string("closed")},
              {"fiscal_num", std::string("0000042")},
              {"fiscal_serial", std::string("DT123456")},
              {"fiscal_date", std::string("2025-03-07 09:05:10")},
              {"is_annul", std::int64_t{0}},
              {"user", std::string("mivanova")}},
             {{{"pos", std::int64_t{1}},
               {"num", std::int64_t{101}},
               {"qty", 3.0},
               {"price", 1.1},
               {"tax_deal", std::string("Б")},
               {"barcode", std::string("3801000037372")}}}};
    // Unit figures and totals are rounded separately, to three decimals. The unit price 1.1 / 1.2
    // gives 0.917 net and 0.183 VAT, and three times that VAT would be 0.549. The expected 0.55
    // comes from the line amount instead: 3.3 / 1.2 = 2.75 net, leaving 0.55.
    EXPECT_EQ(
        Sync::retailPayload(r, "17").dump(),
        R"({"num":"0000042","serial_num":"DT123456","pos_num":"DT123456","pos_code":"17","user":"mivanova",)"
        R"("created_from":3,"for_date":"2025-03-07 09:05:10","createdon":"2025-03-07 09:05:10",)"
        R"("currency":"EUR","pay_type":"cash","total_price_with_vat":3.3,"total_vat":0.55,"total_price":2.75,)"
        R"("total_price_paid":5.0,"is_annul":0,"rows":[{"item_num":"3801000037372","quantity":3.0,)"
        R"("single_price":1.1,"single_price_no_vat":0.917,"single_vat":0.183,"row_tax_deal":"Б"}]})");
}

// With no total or paid amount in the header, both come from the rows: 6.68 + 0.20 + 2.00 + 5.97 =
// 14.85, where 0.75 × 8.9 = 6.675 has become 6.68. The date falls back to created_at, with the T
// turned into a space and the fraction of a second cut off.
TEST(Payload, ReceiptFallbacksAndTaxGroups) {
    // No device date, no paid amount, no annul mark, a cashier no longer in the store; a row without
    // barcode, a row in group А, one without a group and one with a Latin "A" (not group А).
    Record r{{{"id", std::int64_t{2}},
              {"cashier_id", std::int64_t{9}},
              {"created_at", std::string("2025-03-07T18:30:45.123")},
              {"fiscal_num", std::string("0000043")},
              {"fiscal_serial", std::string("DT123456")}},
             {{{"num", std::int64_t{205}}, {"qty", 0.75}, {"price", 8.9}, {"tax_deal", std::string("Б")}},
              {{"num", std::int64_t{300}},
               {"barcode", std::string("3800000000017")},
               {"qty", std::int64_t{2}},
               {"price", 0.1},
               {"tax_deal", std::string("А")}},
              {{"num", std::int64_t{301}},
               {"barcode", std::string("x")},
               {"qty", 1.0},
               {"price", std::int64_t{2}}},
              {{"num", std::int64_t{302}},
               {"barcode", std::string("3800000000024")},
               {"qty", 3.0},
               {"price", 1.99},
               {"tax_deal", std::string("A")}}}};
    // Only the row in Cyrillic group А carries no VAT; the missing group and the Latin letter are
    // both sent as Б and taxed. Total VAT is therefore 1.113 + 0 + 0.333 + 0.995 = 2.441. The row
    // without a barcode sends its num as the string "205", and integer quantities and prices still
    // come out as reals.
    EXPECT_EQ(Sync::retailPayload(r, "17").dump(),
              R"({"num":"0000043","serial_num":"DT123456","pos_num":"DT123456","pos_code":"17","user":null,)"
              R"("created_from":9,"for_date":"2025-03-07 18:30:45","createdon":"2025-03-07 18:30:45",)"
              R"("currency":"EUR","pay_type":"cash","total_price_with_vat":14.85,"total_vat":2.441,)"
              R"("total_price":12.409,"total_price_paid":14.85,"is_annul":0,"rows":[)"
              R"({"item_num":"205","quantity":0.75,"single_price":8.9,"single_price_no_vat":7.417,)"
              R"("single_vat":1.483,"row_tax_deal":"Б"},)"
              R"({"item_num":"3800000000017","quantity":2.0,"single_price":0.1,"single_price_no_vat":0.1,)"
              R"("single_vat":0.0,"row_tax_deal":"А"},)"
              R"({"item_num":"x","quantity":1.0,"single_price":2.0,"single_price_no_vat":1.667,)"
              R"("single_vat":0.333,"row_tax_deal":"Б"},)"
              R"({"item_num":"3800000000024","quantity":3.0,"single_price":1.99,"single_price_no_vat":1.658,)"
              R"("single_vat":0.332,"row_tax_deal":"Б"}]})");
}

// The head office gets the cents the device printed: lines ending in half a cent rounded away from zero
// (4.725 is 4.73), and totals that are the decimals themselves, not sums of doubles.
TEST(Payload, ReceiptAmountsAreTheDevicesCents) {
    // Builds a taxed row with no barcode, so that only quantity and price vary between the cases
    // below.
    auto row = [](double qty, double price) {
        return Row{{"num", std::int64_t{1}}, {"qty", qty}, {"price", price}, {"tax_deal", std::string("Б")}};
    };
    // Neither 9.45 nor 0.35 has an exact double, so plain binary rounding of the half cents could
    // go either way. The paid amount also carries noise, since 0.1 + 0.2 is slightly more than 0.3
    // in doubles, yet it must be sent as 5.82.
    Record halves{{{"id", std::int64_t{3}}, {"paid", 0.1 + 0.2 + 5.52}}, {row(0.5, 9.45), row(1.5, 0.35)}};
    const auto p = Sync::retailPayload(halves, "17");
    // 4.73 + 0.53; VAT 0.788 + 0.088 (net 3.942 and 0.442).
    EXPECT_EQ(p["total_price_with_vat"].dump(), "5.26");
    // VAT is rounded per line and then summed. Taken once from the 5.26 total it would be 0.877,
    // with a net of 4.383 instead of 4.384.
    EXPECT_EQ(p["total_vat"].dump(), "0.876");
    EXPECT_EQ(p["total_price"].dump(), "4.384");
    EXPECT_EQ(p["total_price_paid"].dump(), "5.82");
    // Unit figures start from the unit price, not the rounded line amount: 9.45 / 1.2 = 7.875.
    EXPECT_EQ(p["rows"][0]["single_price_no_vat"].dump(), "7.875");
    EXPECT_EQ(p["rows"][0]["single_vat"].dump(), "1.575");

    // Many equal lines make any drift visible, both from adding doubles and from rounding VAT at
    // the wrong level.
    Record many{{{"id", std::int64_t{4}}}, Rows(120, row(1.0, 2.35))};
    const auto q = Sync::retailPayload(many, "17");
    EXPECT_EQ(q["total_price_with_vat"].dump(), "282.0");
    EXPECT_EQ(q["total_price_paid"].dump(), "282.0");
    // Each line's net 1.958 (VAT 0.392) × 120.
    EXPECT_EQ(q["total_vat"].dump(), "47.04");
    // Net and VAT still add up to 282. Dividing the total by 1.2 would give 235 and 47, so these
    // two values tell per-line rounding from rounding of the total.
    EXPECT_EQ(q["total_price"].dump(), "234.96");
}

// The local id and the sync_velm mark must not reach the payload. Group h is absent from the row
// and is sent as null, not as 0.0 or a missing key, and pos_code is added last.
TEST(Payload, Report) {
    Row report{{"id", std::int64_t{4}},
               {"serial_num", std::string("DT123456")},
               {"num", std::string("0000050")},
               {"z_num", std::string("0012")},
               {"total", 120.5},
               {"a", 0.0},
               {"b", 100.0},
               {"c", 20.5},
               {"d", 0.0},
               {"e", 0.0},
               {"f", 0.0},
               {"g", 0.0},
               {"created_from", std::int64_t{3}},
               {"createdon", std::string("2025-03-07 21:00:00")},
               {"sync_velm", std::int64_t{0}},
               {"user", std::string("mivanova")}};
    EXPECT_EQ(Sync::reportPayload(report, "17").dump(),
              R"({"serial_num":"DT123456","num":"0000050","z_num":"0012","total":120.5,"a":0.0,"b":100.0,)"
              R"("c":20.5,"d":0.0,"e":0.0,"f":0.0,"g":0.0,"h":null,"created_from":3,)"
              R"("createdon":"2025-03-07 21:00:00","user":"mivanova","pos_code":"17"})");
}

// Items form an object keyed by barcode, so a repeated barcode cannot appear twice. The later
// quantity replaces the earlier one without being added to it: 40 then 44 gives 44.0, still ahead
// of 3801000039222.
TEST(Payload, RequestItemsKeepFirstPlaceAndLastQuantity) {
    Record request{{{"id", std::int64_t{5}},
                    {"num", std::int64_t{12}},
                    {"for_date", std::string("2025-03-08")},
                    {"curs", std::int64_t{2}},
                    {"deleted", std::int64_t{0}},
                    {"created_from", std::int64_t{3}},
                    {"createdon", std::string("2025-03-07 10:00:00")},
                    {"source", std::string("local")},
                    {"user", std::string("mivanova")}},
                   {{{"barcode", std::string("3801000037372")}, {"qty", 40.0}},
                    {{"barcode", std::string("3801000039222")}, {"qty", 2.5}},
                    {{"barcode", std::string("3801000037372")}, {"qty", 44.0}},
                    {{"qty", std::int64_t{1}}}}};
    // Here id is kept while source is dropped. The row without a barcode is still sent, its
    // integer quantity 1 written as 1.0.
    EXPECT_EQ(Sync::requestPayload(request, "17").dump(),
              R"({"id":5,"num":12,"for_date":"2025-03-08","curs":2,"deleted":0,"created_from":3,)"
              R"("createdon":"2025-03-07 10:00:00","user":"mivanova","cash_id":"17","tp":"tavrik_request",)"
              R"("items":{"3801000037372":44.0,"3801000039222":2.5,"":1.0}})");
}

TEST(Payload, DeliveryAndOtherStockDocuments) {
    Record delivery{{{"id", std::int64_t{6}},
                     {"kind", std::string("delivery")},
                     {"num", std::string("3")},
                     {"for_date", std::string("2025-03-07")},
                     {"vendor_id", std::int64_t{2}},
                     {"created_from", std::int64_t{3}},
                     {"createdon", std::string("2025-03-07 07:45:00")}},
                    {{{"barcode", std::string("3801000037372")}, {"qty", std::int64_t{10}}}}};
    // A delivery keeps vendor_id and has no tp key, and its kind is not sent. The missing user
    // becomes null.
    EXPECT_EQ(
        Sync::deliveryPayload(delivery, "17").dump(),
        R"({"id":6,"num":"3","for_date":"2025-03-07","vendor_id":2,"created_from":3,)"
        R"("createdon":"2025-03-07 07:45:00","user":null,"cash_id":"17","items":{"3801000037372":10.0}})");

    // The vendor_id is present here so that the expected text proves it is left out of these
    // documents.
    Record doc{{{"id", std::int64_t{7}},
                {"num", std::string("4")},
                {"for_date", std::string("2025-03-07")},
                {"vendor_id", std::int64_t{0}},
                {"created_from", std::int64_t{3}},
                {"createdon", std::string("2025-03-07 20:00:00")},
                {"user", std::string("gpetrov")}},
               {{{"barcode", std::string("3801000041072")}, {"qty", 1.5}}}};
    // The codes are part of the exchanged format and need not match the enumerator names: returned
    // is sent as "return", since return is a C++ keyword.
    const std::pair<DocKind, const char*> kinds[] = {{DocKind::revision, "revision"},
                                                     {DocKind::waste, "waste"},
                                                     {DocKind::returned, "return"},
                                                     {DocKind::stay, "stay"}};
    // One record serves all four kinds, so tp is the only part of the text that may change.
    for (const auto& [kind, code] : kinds)
        EXPECT_EQ(Sync::docPayload(doc, kind, "17").dump(),
                  std::string(R"({"id":7,"num":"4","for_date":"2025-03-07","created_from":3,)"
                              R"("createdon":"2025-03-07 20:00:00","user":"gpetrov","cash_id":"17","tp":")") +
                      code + R"(","items":{"3801000041072":1.5}})");
}

// Argument order differs from text order: in the first group 1 is the waiting count and 2 the sent
// count, and in the second 5 cashiers precede 120 articles. Parts with a zero count are left out,
// except articles and cashiers, which stay even at 0.
TEST(Payload, SummaryLine) {
    EXPECT_EQ(Sync::summary({std::nullopt, 1, 2}, {5, 120, 3, 0}),
              "изпратени 2 документа · 1 чакат · 120 артикула, 5 касиери · 3 нови съобщения");
    EXPECT_EQ(Sync::summary({}, {0, 0, 0, 4}), "0 артикула, 0 касиери · 4 заявки от VELM");
}

// The whole setting must be an integer: "2.5" gives the default 30, not 2. Numbers below one are
// raised to 1 instead of falling back to the default, so "0" and "-5" both mean one minute.
TEST(Payload, SyncPeriod) {
    const std::pair<std::optional<std::string>, std::int64_t> cases[] = {
        {std::nullopt, 30}, {"", 30}, {"abc", 30}, {"0", 1}, {"-5", 1}, {"15", 15}, {"1", 1}, {"2.5", 30}};
    // The failing setting is added to the message, because the loop's line number alone would not
    // tell the cases apart.
    for (const auto& [setting, minutes] : cases)
        EXPECT_EQ(Sync::periodMinutes(setting), minutes) << setting.value_or("(none)");
}

} // namespace
} // namespace tavrik
