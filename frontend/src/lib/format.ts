/** The flag of a two-letter country code as regional-indicator symbols; a globe for anything else. */
export function flagEmoji(code: string | null | undefined): string {
  const upper = (code ?? '').toUpperCase();
  if (upper.length !== 2) return '\u{1F310}';
  return String.fromCodePoint(...[...upper].map((ch) => 0x1f1e6 + ch.charCodeAt(0) - 65));
}

function readDate(text: string | null | undefined): Date | null {
  if (text == null || text === '') return null;
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? null : date;
}

/** "5 марта 2026 г.": the long Russian date; empty when the text is no date. */
export function formatDateLong(text: string | null | undefined): string {
  const date = readDate(text);
  if (!date) return '';
  return new Intl.DateTimeFormat('ru-RU', { day: 'numeric', month: 'long', year: 'numeric' }).format(date);
}

/** A device's time: day, short month, year, hours and minutes; the text itself when it is no date. */
export function formatDeviceTime(text: string): string {
  const date = readDate(text);
  if (!date) return text;
  return new Intl.DateTimeFormat('ru-RU', {
    day: 'numeric',
    month: 'short',
    year: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
  }).format(date);
}

/** The display name of a split-tunnel entry: its file name without a final ".exe". */
export function exeBaseName(entry: string): string {
  return entry.replace(/^.*[\\/]/, '').replace(/\.exe$/i, '');
}

const PLATFORM_LABELS: Record<string, string> = {
  windows: 'Windows',
  macos: 'macOS',
  android: 'Android',
  ios: 'iOS',
  linux: 'Linux',
  web: 'Web',
};

export function platformLabel(platform: string): string {
  const key = (platform ?? '').toLowerCase();
  return Object.hasOwn(PLATFORM_LABELS, key) ? PLATFORM_LABELS[key] : platform;
}
