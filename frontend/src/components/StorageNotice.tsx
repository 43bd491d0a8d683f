import { useStorageNotice } from '../store/storageNotice';

/** The notice that the sign-in will not be kept on this computer, while there is one. */
export function StorageNotice() {
  const text = useStorageNotice((s) => s.text);
  if (text === null) return null;
  return (
    <p className="storage-notice" role="status">
      {text}
    </p>
  );
}
