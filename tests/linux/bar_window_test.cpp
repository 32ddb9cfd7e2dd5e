// The cut of a see-through window: the page's layout report and the area made from it.
#include "platform/linux/bar_window.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace wendrova::platform::linuxdesk {
namespace {

struct Cut {
  cairo_region_t* region;
  explicit Cut(const std::vector<PageBox>& boxes) : region(boxes_region(boxes)) {}
  ~Cut() { cairo_region_destroy(region); }
  bool has(int x, int y) const { return cairo_region_contains_point(region, x, y); }
  cairo_rectangle_int_t extents() const {
    cairo_rectangle_int_t out;
    cairo_region_get_extents(region, &out);
    return out;
  }
};

TEST(SeeThroughCut, FollowsTheRoundEndsOfAPillRowByRow) {
  // The bar's pill: 46 px high, fully round ends.
  Cut pill({{295, 17, 170, 46, 23}});
  auto e = pill.extents();
  EXPECT_EQ(e.x, 295);
  EXPECT_EQ(e.y, 17);
  EXPECT_EQ(e.width, 170);
  EXPECT_EQ(e.height, 46);
  struct Point {
    int x, y;
    bool inside;
  };
  for (const Point& p : std::vector<Point>{
           {295, 17 + 23, true},      // the left end's middle
           {464, 17 + 23, true},      // the right end's middle
           {465, 17 + 23, false},     // just right of it
           {295, 17, false},          // the box's corners are cut away
           {464, 17 + 45, false},     //
           {295 + 17, 17, false},     // the top row starts where the curve does
           {295 + 18, 17, true},      //
           {295 + 85, 17, true},      // the top edge's middle
           {295 + 1, 17 + 15, true},  // the curve near the middle of an end
           {295 + 2, 17 + 5, false},  // and near its top
       }) {
    EXPECT_EQ(pill.has(p.x, p.y), p.inside) << p.x << "," << p.y;
  }
}

TEST(SeeThroughCut, RadiusIsCappedAtHalfTheShorterSideAndBoxesAddUp) {
  Cut capped({{0, 0, 170, 46, 999}});
  Cut round({{0, 0, 170, 46, 23}});
  EXPECT_TRUE(cairo_region_equal(capped.region, round.region));

  Cut square({{10.4, 5.6, 100, 30, 0}});
  auto e = square.extents();
  EXPECT_EQ(e.x, 10);
  EXPECT_EQ(e.y, 6);
  EXPECT_EQ(e.width, 100);
  EXPECT_EQ(e.height, 30);
  EXPECT_EQ(cairo_region_num_rectangles(square.region), 1);

  Cut two({{0, 0, 10, 10, 0}, {20, 0, 10, 10, 0}});
  EXPECT_TRUE(two.has(5, 5));
  EXPECT_FALSE(two.has(15, 5));
  EXPECT_TRUE(two.has(25, 5));

  Cut nothing({});
  EXPECT_TRUE(cairo_region_is_empty(nothing.region));
}

TEST(SeeThroughCut, ReadsThePagesReportAndRefusesAMalformedOne) {
  struct Case {
    std::string json;
    std::optional<std::size_t> boxes;  // none: refused
  };
  for (const Case& c : std::vector<Case>{
           {"[]", 0},
           {"[[295,17,170,46,23]]", 1},
           {"[[1.5,2.5,3.5,4.5,0],[0,0,10,10,5]]", 2},
           {"[[0,0,0,10,5]]", 0},  // a box without width draws nothing
           {"[[0,0,10,10]]", std::nullopt},
           {"[[0,0,10,10,5,1]]", std::nullopt},
           {"[[\"0\",0,10,10,5]]", std::nullopt},
           {"[[0,0,10,10,null]]", std::nullopt},
           {"{\"x\":0}", std::nullopt},
           {"[1,2,3,4,5]", std::nullopt},
           {"not json", std::nullopt},
       }) {
    auto parsed = parse_page_boxes(c.json);
    ASSERT_EQ(parsed.has_value(), c.boxes.has_value()) << c.json;
    if (parsed) {
      EXPECT_EQ(parsed->size(), *c.boxes) << c.json;
    }
  }
  auto negative = parse_page_boxes("[[0,0,10,10,-3]]");
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->at(0).radius, 0);
}

}  // namespace
}  // namespace wendrova::platform::linuxdesk
