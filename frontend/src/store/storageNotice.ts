import { create } from 'zustand';
import { isKeyStoreUnreachable } from './secureStorage';

export const KEYRING_UNAVAILABLE_TEXT =
  'Системное хранилище паролей недоступно: вход не сохранится после закрытия программы.';
export const SIGN_IN_NOT_SAVED_TEXT = 'Не удалось сохранить вход: после закрытия программы войдите снова.';

interface StorageNoticeState {
  /** The notice about the sign-in record, or null. */
  text: string | null;
}

/** What the page says about keeping the sign-in on this computer. */
export const useStorageNotice = create<StorageNoticeState>()(() => ({ text: null }));

/** The sign-in record could not be read or written: said once, until a write succeeds again. */
export function reportStorageFailure(err: unknown): void {
  if (useStorageNotice.getState().text !== null) return;
  useStorageNotice.setState({ text: isKeyStoreUnreachable(err) ? KEYRING_UNAVAILABLE_TEXT : SIGN_IN_NOT_SAVED_TEXT });
}

/** The record has been written after all: the sign-in is kept. */
export function reportStorageWritten(): void {
  useStorageNotice.setState({ text: null });
}
