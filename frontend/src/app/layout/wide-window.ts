/** Widths at which the frame changes its arrangement. */
export const WIDE_WINDOW_PX = 1280;
export const BACKDROP_BELOW_PX = 1024;

export function isWideWindow(): boolean {
  return window.innerWidth >= WIDE_WINDOW_PX;
}
