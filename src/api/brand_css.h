// The front end's brand colour sheet (ui/brand.css), kept here as text because the sign-in
// reply pages of the loopback listener carry it inline: the browser there has no asset table.
#pragma once

#include <string_view>

namespace wendrova::api {

inline constexpr std::string_view kBrandCss =
    R"css(/* Brand tokens shared by every page: colours, spacing, radii and type.
   Light is the default look; the system's dark mode and the root class
   "dark" (always dark, as on the recording bar) select the dark colours.
   Pages use only these variables, so a new look changes this file alone;
   sign-in pages inline it. */
:root{
  --ground:#F4EFE7;
  --surface:#FFFFFF;
  --text:#16120E;
  --text-muted:#5B544B;
  --accent:#D4430F;
  --on-accent:#FFFFFF;
  --link:#16120E;
  --line:#D9D1C4;
  --line-strong:#8A8378;
  --space-1:0.25rem;
  --space-2:0.5rem;
  --space-3:0.75rem;
  --space-4:1rem;
  --space-5:1.5rem;
  --space-6:2rem;
  --space-7:3rem;
  --space-8:4rem;
  --space-9:6rem;
  --radius-s:0.625rem;
  --radius-m:1.125rem;
  --radius-l:1.75rem;
  --radius-pill:999px;
  --font:system-ui,-apple-system,"Segoe UI",sans-serif;
  --line-height:1.45;
  --size-small:12px;
  --size-hint:13px;
  --size-body:14px;
  --size-title:20px;
}
@media (prefers-color-scheme:dark){
  :root{
    --ground:#0E0C0A;
    --surface:#191612;
    --text:#F4EFE7;
    --text-muted:#ABA49A;
    --accent:#FF5B23;
    --on-accent:#0E0C0A;
    --link:#FF7A4B;
    --line:#2E2923;
    --line-strong:#8A8378;
    color-scheme:dark;
  }
}
:root.dark{
  --ground:#0E0C0A;
  --surface:#191612;
  --text:#F4EFE7;
  --text-muted:#ABA49A;
  --accent:#FF5B23;
  --on-accent:#0E0C0A;
  --link:#FF7A4B;
  --line:#2E2923;
  --line-strong:#8A8378;
  color-scheme:dark;
}
)css";

}  // namespace wendrova::api
