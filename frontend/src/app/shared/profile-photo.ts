/** The user's photo: one square JPEG kept in local storage, shared by the settings, account and marketplace pages. */

export const PHOTO_KEY = 'kelo_profile_image';
export const PHOTO_SIZE = 128;
export const PHOTO_QUALITY = 0.85;
export const PHOTO_TYPES = 'image/png,image/jpeg,image/gif,image/webp';

/** The image, stretched onto a square canvas and exported as a JPEG data URL. */
export function squarePhoto(img: CanvasImageSource, size = PHOTO_SIZE): string {
  const canvas = document.createElement('canvas');
  canvas.width = size;
  canvas.height = size;
  canvas.getContext('2d')?.drawImage(img, 0, 0, size, size);
  return canvas.toDataURL('image/jpeg', PHOTO_QUALITY);
}

/** Reads a chosen image file and gives its square photo; fails when the file is no readable image. */
export function photoFromFile(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onerror = () => reject(reader.error);
    reader.onload = () => {
      const img = new Image();
      img.onload = () => resolve(squarePhoto(img));
      img.onerror = () => reject(new Error('unreadable image'));
      img.src = String(reader.result);
    };
    reader.readAsDataURL(file);
  });
}

/** The file an `<input type="file">` change event chose, with the input emptied so the same file can be chosen again. */
export function takeChosenFile(e: Event): File | undefined {
  const input = e.target as HTMLInputElement;
  const chosen = input.files?.[0];
  input.value = '';
  return chosen;
}

export function loadPhoto(): string {
  return localStorage.getItem(PHOTO_KEY) ?? '';
}

/** Stores the photo; an empty one removes it. */
export function storePhoto(dataUrl: string): void {
  if (dataUrl) localStorage.setItem(PHOTO_KEY, dataUrl);
  else localStorage.removeItem(PHOTO_KEY);
}

/** The upper-case first character of the first non-blank source, else "?". */
export function photoLetter(...sources: (string | null | undefined)[]): string {
  const source = sources.map((s) => (s ?? '').trim()).find((s) => s) ?? '';
  return source ? source.charAt(0).toUpperCase() : '?';
}
