import { ChangeDetectionStrategy, Component, DestroyRef, ElementRef, OnDestroy, OnInit, computed, inject, signal } from '@angular/core';
import { takeUntilDestroyed } from '@angular/core/rxjs-interop';
import { NgTemplateOutlet } from '@angular/common';
import { FormsModule } from '@angular/forms';
import { ActivatedRoute, Router, RouterLink } from '@angular/router';
import { LucideAngularModule } from 'lucide-angular';
import { BridgeService, RpcResponse } from '../../core/bridge.service';
import { CloudAccountService } from '../../core/cloud-account.service';
import { DesktopShellService, KeloProtocolEvent } from '../../core/desktop-shell.service';
import { Unlisten } from '../../core/shell';
import { BountiesService } from '../../services/bounties.service';
import { DeveloperService } from '../../services/developer.service';
import { MarketplaceService } from '../../services/marketplace.service';
import { Badge, BadgeTone } from '../../shared/badge';
import { Banner } from '../../shared/banner';
import { ConfirmDialog, FocusTrap } from '../../shared/dialog';
import { errorText } from '../../shared/format';
import { ICONS, iconOf } from '../../shared/icons';
import { TimedText } from '../../shared/timed-text';
import { Busy, Effect, RecordedCall, routeAnswer } from './answer-routing';
import {
  BountyAction,
  Listing,
  balanceFigures,
  Purchase,
  barHeights,
  bountyActions,
  capitalised,
  categoryName,
  composeDescription,
  connectionLabel,
  dateText,
  downloadText,
  featuredMatches,
  iconFileError,
  iconSizeError,
  marketplaceErrorText,
  mergeListings,
  ownership,
  photoFileError,
  priceFiltered,
  priceText,
  publishError,
  readDetail,
  refundEligible,
  refundQuestion,
  shownDescription,
  submitArgs,
  tagList,
  timeAgo,
  toListing,
  toPurchase,
  uninstallQuestion,
} from './marketplace-logic';
import { BOUNTY_ACTION_TEXTS, CATEGORIES, FEATURED, SECTION_PATHS, SORTS, STAFF_PICKS, Section, TIMELINES } from './marketplace.data';

export const SEARCH_DELAY_MS = 400;
export const BANNER_MS = 5_000;
export const SEARCH_FAILED_MS = 8_000;
export const PROFILE_IMAGE_KEY = 'kelo_profile_image';
const SEARCH_FAILED_TEXT = 'ClawHub is temporarily unavailable. Please try again later.';

type Rec = Record<string, unknown>;

export interface Bounty {
  bounty_id: string;
  title: string;
  description: string;
  poster_id?: string;
  poster_name?: string;
  developer_id?: string;
  developer_name?: string;
  reward_cents: number;
  category?: string;
  status: string;
  created_at?: string;
  claimed_at?: string;
  submitted_at?: string;
  expires_at?: string;
}

function toBounty(r: Rec): Bounty {
  const s = (k: string) => (typeof r[k] === 'string' ? (r[k] as string) : undefined);
  return {
    bounty_id: s('bounty_id') ?? '',
    title: s('title') ?? '',
    description: s('description') ?? '',
    poster_id: s('poster_id'),
    poster_name: s('poster_name'),
    developer_id: s('developer_id'),
    developer_name: s('developer_name'),
    reward_cents: typeof r['reward_cents'] === 'number' ? r['reward_cents'] : typeof r['budget_cents'] === 'number' ? r['budget_cents'] : 0,
    category: s('category'),
    status: s('status') ?? 'open',
    created_at: s('created_at'),
    claimed_at: s('claimed_at'),
    submitted_at: s('submitted_at'),
    expires_at: s('expires_at'),
  };
}

/** Reads a picked image file as a data URL. */
function readDataUrl(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}

@Component({
  selector: 'app-kelo-marketplace',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [FormsModule, NgTemplateOutlet, RouterLink, LucideAngularModule, Badge, Banner, ConfirmDialog, FocusTrap],
  templateUrl: './marketplace.html',
})
export class MarketplacePage implements OnInit, OnDestroy {
  private readonly route = inject(ActivatedRoute);
  private readonly router = inject(Router);
  private readonly bridge = inject(BridgeService);
  private readonly shell = inject(DesktopShellService);
  private readonly market = inject(MarketplaceService);
  private readonly dev = inject(DeveloperService);
  private readonly bounties = inject(BountiesService);
  readonly account = inject(CloudAccountService);
  private readonly destroyRef = inject(DestroyRef);
  private readonly host = inject(ElementRef<HTMLElement>);
  private readonly calls = new Map<string, RecordedCall>();
  private readonly unlisteners: Unlisten[] = [];
  private destroyed = false;
  private searchTimer: ReturnType<typeof setTimeout> | undefined;
  private threadTimer: ReturnType<typeof setTimeout> | undefined;
  private scrollTop = 0;

  readonly icons = ICONS;
  readonly iconOf = iconOf;
  readonly categories = CATEGORIES;
  readonly sorts = SORTS;
  readonly staffPicks = STAFF_PICKS;
  readonly timelines = TIMELINES;
  readonly success = new TimedText();
  readonly failure = new TimedText();

  readonly section = signal<Section>('browse');
  readonly browseTab = signal<'browse' | 'requests'>('browse');
  readonly libraryTab = signal<'installed' | 'published'>('installed');
  readonly searchQuery = signal('');
  readonly category = signal('');
  readonly sort = signal('popular');
  readonly priceFilter = signal<'all' | 'free' | 'premium'>('all');
  readonly page = signal(1);
  readonly pages = signal(1);
  readonly listings = signal<Listing[]>([]);
  /** The last search was answered from the skills the app holds: the store is out of reach. */
  readonly storeOffline = signal(false);
  readonly filtered = computed(() => priceFiltered(this.listings(), this.priceFilter()));
  readonly loading = signal(false);
  readonly installedIds = signal<ReadonlySet<string>>(new Set());
  readonly purchasedIds = signal<ReadonlySet<string>>(new Set());
  readonly purchases = signal<Purchase[]>([]);
  readonly progress = signal<Record<string, { step: string; message: string }>>({});
  readonly selected = signal<Listing | null>(null);
  readonly detail = signal<Rec | null>(null);
  readonly detailLoading = signal(false);
  readonly detailTab = signal<'overview' | 'tools' | 'reviews' | 'changelog' | 'support'>('overview');
  readonly licenseTier = signal<'personal' | 'team'>('personal');
  readonly reviews = signal<Rec[]>([]);
  readonly reviewsLoading = signal(false);
  readonly reviewRating = signal(0);
  readonly hoverRating = signal(0);
  readonly reviewComment = signal('');
  readonly reviewBusy = signal(false);
  readonly reviewFormFor = signal<string | null>(null);
  readonly buyingId = signal<string | null>(null);
  readonly installingId = signal<string | null>(null);
  readonly uninstallingId = signal<string | null>(null);
  readonly refundingId = signal<string | null>(null);
  readonly panelCollapsed = signal(false);
  readonly developerOpen = signal(false);
  readonly mobileMenuOpen = signal(false);

  // publishing
  readonly formOpen = signal(false);
  readonly form = {
    name: signal(''),
    description: signal(''),
    category: signal(''),
    version: signal('1.0.0'),
    price: signal<number | string | null>(0),
    tags: signal(''),
    iconImage: signal(''),
    sourceCode: signal(''),
    sourceName: signal(''),
    skillJson: signal<Rec>({}),
    configName: signal(''),
  };
  readonly submitting = signal(false);
  readonly scan = signal<Rec | null>(null);
  readonly submissions = signal<Rec[]>([]);
  readonly published = signal<Listing[]>([]);
  readonly removingListing = signal<string | null>(null);
  readonly threads = signal<Record<string, Rec[]>>({});
  readonly openThread = signal<string | null>(null);
  readonly threadLoading = signal(false);
  readonly replies = signal<Record<string, string>>({});
  readonly sendingReply = signal<string | null>(null);

  // profile
  readonly profile = {
    bio: signal(''),
    skills: signal(''),
    experience: signal(''),
    portfolio: signal(''),
    github: signal(''),
    displayName: signal(''),
    photo: signal(''),
  };
  readonly profileSaving = signal(false);
  readonly skillChips = computed(() => tagList(this.profile.skills()));

  // earnings
  readonly stats = signal<Rec>({});
  readonly balance = signal<Rec | null>(null);
  readonly sales = signal<Rec[]>([]);
  readonly devReviews = signal<Rec[]>([]);
  readonly payouts = signal<Rec[]>([]);
  readonly earningsTab = signal<'overview' | 'sales' | 'reviews' | 'payouts'>('overview');
  readonly onboarding = signal(false);
  readonly onboardError = signal('');
  readonly figures = computed(() => balanceFigures(this.stats(), this.balance()));
  readonly bars = computed(() => {
    const chart = Array.isArray(this.stats()['monthly_chart']) ? (this.stats()['monthly_chart'] as Rec[]) : [];
    const heights = barHeights(chart as { revenue_cents?: number }[]);
    return chart.map((m, i) => ({ month: String(m['month'] ?? ''), cents: Number(m['revenue_cents'] ?? 0), height: heights[i] }));
  });

  // requests
  readonly requests = signal<Bounty[]>([]);
  readonly requestFormOpen = signal(false);
  readonly request = { title: signal(''), description: signal(''), budget: signal<number | string | null>(null), skills: signal(''), level: signal(''), timeline: signal('') };
  readonly posting = signal(false);
  readonly openRequest = signal<Bounty | null>(null);
  readonly actionRunning = signal(false);
  readonly disputeReason = signal('');
  readonly devProfile = signal<Rec | null>(null);
  readonly devProfileOpen = signal(false);
  readonly devProfileLoading = signal(false);

  readonly priceText = priceText;
  readonly downloadText = downloadText;
  readonly categoryName = categoryName;
  /** The tier badge's colour: Curated blue, Verified green, Community grey. */
  tierTone(label: string | undefined): BadgeTone {
    return label === 'Curated' ? 'blue' : label === 'Verified' ? 'green' : 'grey';
  }
  readonly connectionLabel = connectionLabel;
  readonly dateText = dateText;
  readonly timeAgo = timeAgo;
  readonly capitalised = capitalised;
  readonly shownDescription = shownDescription;
  readonly readDetail = readDetail;
  readonly tagList = tagList;
  readonly refundEligible = refundEligible;
  readonly actionTexts = BOUNTY_ACTION_TEXTS;

  readonly title = computed(() => {
    switch (this.section()) {
      case 'my-skills':
        return this.libraryTab() === 'installed' ? 'My Library' : 'My Skills';
      case 'sell-skill':
        return 'Publish a Skill';
      case 'earnings':
        return 'Earnings';
      case 'profile':
        return 'Developer Profile';
      default:
        return 'Marketplace';
    }
  });

  ngOnInit(): void {
    this.bridge
      .onPayload<RpcResponse>('rpc_response')
      .pipe(takeUntilDestroyed(this.destroyRef))
      .subscribe((a) => this.onAnswer(a));
    this.shell
      .listen<{ slug?: string; step?: string; message?: string }>('clawhub_install_progress', (p) => this.onProgress(p))
      .then((u) => (this.destroyed ? u() : this.unlisteners.push(u)), () => undefined);
    // Our own subscription: the application's deep-link handler stays when this page closes.
    this.shell
      .listen<KeloProtocolEvent>('kelo_protocol', (e) => this.onDeepLink(e))
      .then((u) => (this.destroyed ? u() : this.unlisteners.push(u)), () => undefined);
    const first = this.route.snapshot.data['section'] as Section | undefined;
    this.enter(first ?? 'browse');
    this.route.data.pipe(takeUntilDestroyed(this.destroyRef)).subscribe((d) => {
      const next = (d['section'] as Section | undefined) ?? 'browse';
      if (next === 'request-skill') {
        if (this.section() === 'browse' && this.browseTab() === 'requests') return;
        this.enter(next);
      } else if (next !== this.section() && !(next === 'my-purchases' && this.section() === 'my-skills')) {
        this.browseTab.set('browse');
        this.enter(next);
      }
    });
  }

  ngOnDestroy(): void {
    this.destroyed = true;
    this.unlisteners.forEach((u) => u());
    if (this.searchTimer !== undefined) clearTimeout(this.searchTimer);
    if (this.threadTimer !== undefined) clearTimeout(this.threadTimer);
    this.success.clear();
    this.failure.clear();
  }

  // ---- sections ----

  private enter(section: Section): void {
    if (section === 'request-skill') {
      this.section.set('browse');
      this.browseTab.set('requests');
      void this.search();
      void this.loadOwnership();
      this.loadRequests();
      return;
    }
    if (section === 'my-purchases') {
      this.section.set('my-skills');
      this.libraryTab.set('installed');
      void this.loadPurchases();
      return;
    }
    this.section.set(section);
    switch (section) {
      case 'browse':
        void this.search();
        void this.loadOwnership();
        break;
      case 'sell-skill':
        this.developerOpen.set(true);
        this.tagged(this.dev.myListings(), 'my_listings');
        this.tagged(this.dev.submissions(), 'my_submissions');
        break;
      case 'my-skills':
        void this.loadPurchases();
        this.tagged(this.dev.myListings(), 'my_listings');
        break;
      case 'profile':
        this.developerOpen.set(true);
        this.loadProfile();
        break;
      case 'earnings':
        this.developerOpen.set(true);
        this.loadEarnings();
        break;
    }
  }

  goTo(section: Section): void {
    this.mobileMenuOpen.set(false);
    void this.router.navigateByUrl(SECTION_PATHS[section]);
  }

  setBrowseTab(tab: 'browse' | 'requests'): void {
    this.browseTab.set(tab);
    if (tab === 'requests' && this.requests().length === 0) this.loadRequests();
  }

  // ---- answers on the message stream ----

  private tagged(id: string, tag: string, subject?: string): void {
    this.calls.set(id, { tag, subject });
  }

  private onAnswer(a: RpcResponse): void {
    const call = this.calls.get(a.id);
    if (!call) return; // another part of the front-end made that call
    this.calls.delete(a.id);
    this.apply(routeAnswer(call, a));
  }

  private clearBusy(busy: Busy): void {
    const map: Record<Busy, () => void> = {
      buying: () => this.buyingId.set(null),
      installing: () => this.installingId.set(null),
      uninstalling: () => this.uninstallingId.set(null),
      refunding: () => this.refundingId.set(null),
      submitting: () => this.submitting.set(false),
      posting: () => this.posting.set(false),
      action: () => this.actionRunning.set(false),
      threadLoading: () => this.threadLoading.set(false),
      profileLoading: () => this.devProfileLoading.set(false),
      saving: () => this.profileSaving.set(false),
    };
    map[busy]();
  }

  apply(effects: Effect[]): void {
    for (const e of effects) {
      switch (e.kind) {
        case 'error':
          (['buying', 'installing', 'uninstalling', 'refunding', 'submitting', 'posting', 'action', 'threadLoading', 'profileLoading', 'saving'] as Busy[]).forEach((b) => this.clearBusy(b));
          this.loading.set(false);
          this.detailLoading.set(false);
          this.reviewsLoading.set(false);
          this.failure.show(e.text, this.scan()?.['status'] === 'rejected' ? SEARCH_FAILED_MS : BANNER_MS);
          break;
        case 'success':
          this.success.show(e.text, e.ms);
          break;
        case 'open':
          if (e.viaRpc) this.tagged(this.bounties.openExternal(e.url), 'open_external');
          else this.market.openExternal(e.url).catch(() => undefined);
          break;
        case 'reload':
          if (e.what === 'purchases') void this.loadPurchases();
          else if (e.what === 'submissions') this.tagged(this.dev.submissions(), 'my_submissions');
          else this.loadRequests();
          break;
        case 'clear':
          this.clearBusy(e.busy);
          break;
        case 'closeForm':
          if (e.form === 'publish') {
            this.resetForm();
            this.formOpen.set(false);
          } else {
            this.requestFormOpen.set(false);
          }
          break;
        case 'clearDispute':
          this.disputeReason.set('');
          break;
        case 'data':
          this.takeData(e.key, e.value, e.subject);
          break;
      }
    }
  }

  private takeData(key: string, value: unknown, subject?: string): void {
    const list = Array.isArray(value) ? (value as Rec[]).filter((x) => x && typeof x === 'object') : [];
    switch (key) {
      case 'published':
        return this.published.set(list.map(toListing));
      case 'submissions':
        return this.submissions.set(list);
      case 'thread':
        if (subject) this.threads.update((t) => ({ ...t, [subject]: list }));
        return;
      case 'scan':
        return this.scan.set(value as Rec);
      case 'profile': {
        const r = value as Rec;
        const s = (k: string) => (typeof r[k] === 'string' ? (r[k] as string) : '');
        this.profile.bio.set(s('bio'));
        this.profile.skills.set(Array.isArray(r['skills']) ? (r['skills'] as unknown[]).join(', ') : s('skills'));
        this.profile.experience.set(s('experience'));
        this.profile.portfolio.set(s('portfolio_url'));
        this.profile.github.set(s('github_url'));
        this.profile.displayName.set(s('display_name'));
        return;
      }
      case 'stats':
        return this.stats.set(value as Rec);
      case 'sales':
        return this.sales.set(list);
      case 'reviews':
        return this.devReviews.set(list);
      case 'payouts':
        return this.payouts.set(list);
      case 'balance':
        return this.balance.set(value as Rec | null);
      case 'bounties':
        return this.requests.set(list.map(toBounty));
      case 'devProfile':
        this.devProfile.set(value as Rec);
        return;
      case 'bountyStatus':
        this.openRequest.update((b) => (b ? { ...b, status: String(value) } : b));
        return;
    }
  }

  /** The slug's progress line goes: its install is over (a failure's banner says why). */
  private dropProgress(slug: string): void {
    this.progress.update((m) => {
      const { [slug]: _over, ...rest } = m;
      return rest;
    });
  }

  private onProgress(p: { slug?: string; step?: string; message?: string } | null): void {
    const slug = p?.slug;
    if (!slug) return;
    if (p.step === 'done') {
      this.dropProgress(slug);
      this.buyingId.set(null);
      this.installingId.set(null);
      this.success.show(`Installed: ${slug}`, BANNER_MS);
      void this.loadOwnership();
    } else {
      this.progress.update((m) => ({ ...m, [slug]: { step: p.step ?? '', message: p.message ?? '' } }));
    }
  }

  private onDeepLink(e: KeloProtocolEvent): void {
    if (e.action === 'checkout/success') {
      this.success.show('Payment complete! Skill purchased.', BANNER_MS);
      void this.loadPurchases();
    } else if (e.action === 'connect/return') {
      this.success.show('Bank connected! Refreshing your earnings...', 4_000);
      this.dev
        .refresh()
        .catch(() => undefined)
        .then(() => this.loadEarnings());
    } else if (e.action === 'bounty/funded') {
      this.success.show('Bounty funded! It is now live.', BANNER_MS);
      this.loadRequests();
    }
  }

  // ---- browsing ----

  onSearchInput(text: string): void {
    this.searchQuery.set(text);
    if (this.searchTimer !== undefined) clearTimeout(this.searchTimer);
    this.searchTimer = setTimeout(() => void this.search(), SEARCH_DELAY_MS);
  }

  searchNow(): void {
    if (this.searchTimer !== undefined) clearTimeout(this.searchTimer);
    void this.search();
  }

  setCategory(id: string): void {
    this.category.set(id);
    this.searchNow();
  }

  setSort(id: string): void {
    this.sort.set(id);
    this.searchNow();
  }

  async search(page = 1): Promise<void> {
    this.page.set(page);
    const featured = featuredMatches(this.category(), this.searchQuery());
    if (featured.length > 0) this.listings.set(featured);
    else this.loading.set(true);
    const q = this.searchQuery().trim();
    try {
      const r = await this.market.search({ query: q || null, category: this.category() || null, sort: this.sort() || null, page });
      const found = Array.isArray(r?.['listings']) ? (r['listings'] as Rec[]).filter((x) => x && typeof x === 'object').map(toListing) : [];
      this.listings.set(mergeListings(found, featured));
      this.pages.set(typeof r?.['pages'] === 'number' ? r['pages'] : 1);
      this.storeOffline.set(r?.['offline'] === true);
    } catch (err) {
      console.log('[Marketplace] ClawHub search error:', errorText(err, ''));
      if (this.listings().length === 0) this.failure.show(SEARCH_FAILED_TEXT, SEARCH_FAILED_MS);
    }
    this.loading.set(false);
  }

  goToPage(n: number): void {
    if (n < 1 || n > this.pages()) return;
    void this.search(n);
  }

  async loadOwnership(): Promise<void> {
    const [installed, purchases] = await Promise.all([this.market.installedIds().catch(() => null), this.market.purchases().catch(() => null)]);
    if (installed) this.installedIds.set(new Set(installed));
    if (purchases) this.takePurchases(purchases);
  }

  private takePurchases(list: Rec[]): void {
    const ps = list.map(toPurchase);
    this.purchases.set(ps);
    this.purchasedIds.set(new Set(ps.map((p) => p.listing_id)));
  }

  async loadPurchases(): Promise<void> {
    try {
      this.takePurchases(await this.market.purchases());
    } catch {
      // the library keeps what it shows
    }
  }

  ownership(l: Listing) {
    return ownership(l, this.installedIds(), this.purchasedIds());
  }

  cardAction(l: Listing): string {
    return { installed: 'Installed', purchased: 'Install', free: 'Get Free', paid: 'Get' }[this.ownership(l)];
  }

  onCardAction(l: Listing, e?: Event): void {
    e?.stopPropagation();
    const state = this.ownership(l);
    if (state === 'installed') return;
    if (state === 'purchased') void this.install(l.listing_id, l.name);
    else void this.buy(l);
  }

  async buy(l: Listing): Promise<void> {
    this.buyingId.set(l.listing_id);
    const featuredId = l.listing_id.startsWith('featured_') ? l.listing_id.slice('featured_'.length) : null;
    if (featuredId !== null && l.price_cents === 0) {
      try {
        const r = await this.market.installFeatured(featuredId);
        if (r && 'installed' in r) {
          this.success.show(`Installed: ${(r['name'] as string) || (r['skill_id'] as string) || featuredId}`, BANNER_MS);
          await this.loadOwnership();
        }
      } catch (err) {
        this.failure.show(marketplaceErrorText(errorText(err, 'Install failed')), BANNER_MS);
        this.dropProgress(featuredId);
      }
      this.buyingId.set(null);
      return;
    }
    if (l.price_cents > 0) {
      this.tagged(this.market.checkout(l.listing_id), 'purchase');
      return;
    }
    try {
      const r = await this.market.purchaseFree(l.listing_id, l.price_cents);
      if (r && 'installed' in r) this.success.show(`Installed: ${(r['name'] as string) || (r['skill_id'] as string) || l.name}`, BANNER_MS);
      await this.loadOwnership();
    } catch (err) {
      this.failure.show(marketplaceErrorText(errorText(err, 'Purchase failed')), BANNER_MS);
      this.dropProgress(l.listing_id);
    }
    this.buyingId.set(null);
  }

  async install(id: string, name = ''): Promise<void> {
    this.installingId.set(id);
    try {
      const r = await this.market.install(id);
      if (r && 'installed' in r) this.success.show(`Installed: ${(r['name'] as string) || name || id}`, BANNER_MS);
      await this.loadOwnership();
    } catch (err) {
      this.failure.show(marketplaceErrorText(errorText(err, 'Install failed')), BANNER_MS);
      this.dropProgress(id);
    }
    this.installingId.set(null);
  }

  async uninstall(id: string): Promise<void> {
    this.uninstallingId.set(id);
    try {
      const r = await this.market.uninstall(id);
      if (r && 'uninstalled' in r) this.success.show(`Uninstalled: ${id}`, BANNER_MS);
      await this.loadOwnership();
    } catch (err) {
      this.failure.show(marketplaceErrorText(errorText(err, 'Uninstall failed')), BANNER_MS);
    }
    this.uninstallingId.set(null);
  }

  /** A question the user answers in the page's confirmation dialog before a step that cannot be undone. */
  readonly pendingConfirm = signal<{ text: string; label: string; run: () => void } | null>(null);

  private ask(text: string, label: string, run: () => void): void {
    this.pendingConfirm.set({ text, label, run });
  }

  confirmed(): void {
    const c = this.pendingConfirm();
    this.pendingConfirm.set(null);
    c?.run();
  }

  askUninstall(p: Purchase): void {
    this.ask(uninstallQuestion(p), 'Uninstall', () => void this.uninstall(p.listing_id));
  }

  requestRefund(p: Purchase): void {
    this.ask(refundQuestion(p), 'Refund', () => {
      this.refundingId.set(p.purchase_id);
      this.tagged(this.market.refund(p.purchase_id), 'refund');
    });
  }

  // ---- detail ----

  private scrollArea(): HTMLElement | null {
    return (this.host.nativeElement as HTMLElement).closest('main') ?? document.scrollingElement as HTMLElement | null;
  }

  async openDetail(l: Listing): Promise<void> {
    this.scrollTop = this.scrollArea()?.scrollTop ?? 0;
    this.selected.set({ ...l });
    this.detail.set(null);
    this.detailTab.set('overview');
    this.licenseTier.set('personal');
    this.resetReview();
    this.reviews.set([]);
    this.detailLoading.set(true);
    this.reviewsLoading.set(true);
    const id = l.listing_id;
    const detail = this.market.detail(id).then(
      (r) => {
        if (this.selected()?.listing_id !== id) return;
        const listing = r && typeof r['listing'] === 'object' && r['listing'] ? (r['listing'] as Rec) : {};
        this.selected.update((s) => (s ? { ...s, ...listing } as Listing : s));
        this.detail.set({
          developer: (r?.['developer'] as Rec) ?? { user_id: 'unknown', display_name: l.author_name, bio: '', skills: [], experience: '', portfolio_url: '', github_url: '', completed_bounties: 0, tier: 'community' },
        });
        if (Array.isArray(r?.['reviews']) && (r['reviews'] as unknown[]).length > 0) this.reviews.set(r['reviews'] as Rec[]);
      },
      () => undefined,
    );
    const reviews = this.loadReviews(id);
    this.scrollArea()?.scrollTo?.({ top: 0 });
    await Promise.all([detail, reviews]);
    this.detailLoading.set(false);
  }

  private async loadReviews(id: string): Promise<void> {
    this.reviewsLoading.set(true);
    try {
      const list = await this.market.reviews(id);
      if (list.length > 0) this.reviews.set(list);
    } catch {
      // the list stays empty
    }
    this.reviewsLoading.set(false);
  }

  closeDetail(): void {
    this.selected.set(null);
    const area = this.scrollArea();
    const top = this.scrollTop;
    setTimeout(() => area?.scrollTo?.({ top }));
  }

  openPick(name: string): void {
    const l = FEATURED.find((f) => f.name === name);
    if (l) void this.openDetail(l);
  }

  tierPrice(l: Listing): number {
    return this.licenseTier() === 'team' && typeof l.team_price_cents === 'number' ? l.team_price_cents : l.price_cents;
  }

  mainButton(l: Listing): string {
    if (this.buyingId() === l.listing_id) return 'Processing...';
    const state = this.ownership(l);
    return { installed: 'Installed', purchased: 'Install', free: 'Get for Free', paid: `Buy ${priceText(this.tierPrice(l))}` }[state];
  }

  mobileButton(l: Listing): string {
    return { installed: 'Installed', purchased: 'Install', free: 'Get Free', paid: 'Buy Now' }[this.ownership(l)];
  }

  resetReview(): void {
    this.reviewRating.set(0);
    this.hoverRating.set(0);
    this.reviewComment.set('');
  }

  async submitReview(id: string): Promise<void> {
    if (this.reviewBusy() || this.reviewRating() === 0) return;
    this.reviewBusy.set(true);
    try {
      await this.market.submitReview(id, this.reviewRating(), this.reviewComment().trim());
      this.success.show('Review submitted!', BANNER_MS);
      this.resetReview();
      await this.loadReviews(id);
    } catch (err) {
      this.failure.show(errorText(err, 'Review failed'), BANNER_MS);
    }
    this.reviewBusy.set(false);
  }

  toggleReviewForm(p: Purchase): void {
    if (this.reviewFormFor() === p.purchase_id) {
      this.reviewFormFor.set(null);
      return;
    }
    this.reviewFormFor.set(p.purchase_id);
    this.resetReview();
    this.reviews.set([]);
    void this.loadReviews(p.listing_id);
  }

  stars = [1, 2, 3, 4, 5];

  // ---- publishing ----

  toggleForm(): void {
    if (this.formOpen()) this.scan.set(null);
    this.formOpen.set(!this.formOpen());
  }

  private resetForm(): void {
    const f = this.form;
    f.name.set('');
    f.description.set('');
    f.category.set('');
    f.version.set('1.0.0');
    f.price.set(0);
    f.tags.set('');
    f.iconImage.set('');
    f.sourceCode.set('');
    f.sourceName.set('');
    f.skillJson.set({});
    f.configName.set('');
  }

  /** Takes an icon after checking its type and size, then its pixel size. */
  async chooseIcon(file: File | undefined, measure: (f: Blob) => Promise<{ width: number; height: number }> = (f) => createImageBitmap(f)): Promise<void> {
    if (!file) return;
    const early = iconFileError(file.type, file.size);
    if (early) return this.failure.show(early, BANNER_MS);
    try {
      const { width, height } = await measure(file);
      const sized = iconSizeError(width, height);
      if (sized) return this.failure.show(sized, BANNER_MS);
      this.form.iconImage.set(await readDataUrl(file));
    } catch {
      this.failure.show('Icon must be a PNG or JPEG image.', BANNER_MS);
    }
  }

  async pickSource(): Promise<void> {
    const [path] = await this.shell.pickFiles({ title: 'Select Plugin File', filters: [{ name: 'Plugin File', extensions: ['js', 'mjs', 'wasm'] }] }).catch(() => []);
    if (!path) return;
    const r = await this.shell.readFile(path);
    if ('error' in r) return this.failure.show('Failed to read source file.', BANNER_MS);
    this.form.sourceCode.set(r.content);
    this.form.sourceName.set(path.split(/[\\/]/).pop() || 'entry.js');
  }

  async pickConfig(): Promise<void> {
    const [path] = await this.shell.pickFiles({ title: 'Select skill.json', filters: [{ name: 'JSON', extensions: ['json'] }] }).catch(() => []);
    if (!path) return;
    const r = await this.shell.readFile(path);
    try {
      if ('error' in r) throw new Error(r.error);
      const parsed = JSON.parse(r.content.trim() === '' ? '{}' : r.content);
      this.form.skillJson.set(parsed && typeof parsed === 'object' ? parsed : {});
      this.form.configName.set(path.split(/[\\/]/).pop() || 'skill.json');
    } catch {
      this.failure.show('Failed to read or parse skill.json.', BANNER_MS);
    }
  }

  submitSkill(): void {
    const f = this.form;
    const values = {
      name: f.name(),
      description: f.description(),
      category: f.category(),
      version: f.version(),
      price: f.price(),
      tags: f.tags(),
      iconImage: f.iconImage(),
      sourceCode: f.sourceCode(),
      sourceName: f.sourceName(),
      skillJson: f.skillJson(),
    };
    const refusal = publishError(values);
    if (refusal) return this.failure.show(refusal, BANNER_MS);
    this.scan.set(null);
    this.submitting.set(true);
    this.tagged(this.dev.submitSkill(submitArgs(values)), 'submit_skill');
  }

  violations(): Rec[] {
    const v = this.scan()?.['violations'];
    return Array.isArray(v) ? v : [];
  }

  toggleThread(id: string): void {
    if (this.openThread() === id) return this.openThread.set(null);
    this.openThread.set(id);
    if (!this.threads()[id]) this.loadThread(id);
  }

  private loadThread(id: string): void {
    this.threadLoading.set(true);
    this.tagged(this.dev.messages(id), 'submission_messages', id);
  }

  replyOf(id: string): string {
    return this.replies()[id] ?? '';
  }

  setReply(id: string, text: string): void {
    this.replies.update((r) => ({ ...r, [id]: text }));
  }

  sendReply(id: string): void {
    const text = (this.replies()[id] ?? '').trim();
    if (!text || this.sendingReply()) return;
    this.sendingReply.set(id);
    this.tagged(this.dev.sendMessage(id, text), `dev_msg_sent_${id}`);
    this.setReply(id, '');
    this.threadTimer = setTimeout(() => {
      this.threads.update((t) => {
        const { [id]: _old, ...rest } = t;
        return rest;
      });
      this.loadThread(id);
      this.sendingReply.set(null);
    }, SEARCH_DELAY_MS);
  }

  deleteSubmission(s: Rec): void {
    this.ask(`Delete submission "${String(s['name'] ?? '')}"?`, 'Delete', () => void this.doDeleteSubmission(s));
  }

  private async doDeleteSubmission(s: Rec): Promise<void> {
    const id = String(s['submission_id'] ?? '');
    try {
      await this.dev.deleteSubmission(id);
      this.submissions.update((l) => l.filter((x) => x['submission_id'] !== id));
    } catch (err) {
      this.failure.show(errorText(err, 'Delete failed'), BANNER_MS);
    }
  }

  deleteListing(l: Listing): void {
    this.ask(`Remove "${l.name}" from the marketplace? This cannot be undone.`, 'Remove', () => void this.doDeleteListing(l));
  }

  private async doDeleteListing(l: Listing): Promise<void> {
    this.removingListing.set(l.listing_id);
    try {
      await this.dev.deleteListing(l.listing_id);
      this.published.update((list) => list.filter((x) => x.listing_id !== l.listing_id));
      this.success.show(`"${l.name}" removed from marketplace.`, 4_000);
    } catch (err) {
      this.failure.show(errorText(err, 'Delete failed'), BANNER_MS);
    }
    this.removingListing.set(null);
  }

  statusBadge(status: string): string {
    return status === 'pending_review' ? 'Under Review' : capitalised(status);
  }

  // ---- profile ----

  private loadProfile(): void {
    try {
      this.profile.photo.set(localStorage.getItem(PROFILE_IMAGE_KEY) ?? '');
    } catch {
      this.profile.photo.set('');
    }
    const acct = this.account.account();
    const userId = typeof acct?.user_id === 'string' ? acct.user_id : '';
    if (userId) this.tagged(this.dev.profile(userId), 'profile_load');
    else this.profile.displayName.set((acct?.['display_name'] as string) || acct?.email || '');
  }

  async choosePhoto(file: File | undefined): Promise<void> {
    if (!file) return;
    const refusal = photoFileError(file.type, file.size);
    if (refusal) return this.failure.show(refusal, BANNER_MS);
    const url = await readDataUrl(file);
    this.profile.photo.set(url);
    this.storePhoto();
  }

  private storePhoto(): void {
    try {
      localStorage.setItem(PROFILE_IMAGE_KEY, this.profile.photo());
    } catch {
      // storage full or blocked: the photo stays for this session
    }
  }

  saveProfile(): void {
    this.profileSaving.set(true);
    this.tagged(
      this.dev.saveProfile({
        bio: this.profile.bio(),
        skills: tagList(this.profile.skills()),
        experience: this.profile.experience(),
        portfolio_url: this.profile.portfolio(),
        github_url: this.profile.github(),
      }),
      'profile_save',
    );
    this.storePhoto();
  }

  initial(name: string | undefined | null): string {
    return name ? name[0].toUpperCase() : '?';
  }

  // ---- earnings ----

  loadEarnings(): void {
    this.tagged(this.dev.stats(), 'earnings_stats');
    this.tagged(this.dev.sales(), 'earnings_sales');
    this.tagged(this.dev.payouts(), 'earnings_payouts');
    this.dev.balance().then(
      (b) => this.balance.set(b),
      () => undefined,
    );
    this.tagged(this.dev.reviews(), 'earnings_reviews');
    this.tagged(this.dev.myListings(), 'my_listings');
  }

  stat(key: string): number {
    const v = this.stats()[key];
    return typeof v === 'number' ? v : 0;
  }


  async onboard(): Promise<void> {
    this.onboarding.set(true);
    this.onboardError.set('');
    try {
      const r = await this.dev.onboard();
      if (r && typeof r.url === 'string' && r.url) await this.market.openExternal(r.url);
      else this.onboardError.set('Stripe onboarding is unavailable right now. Please try again later.');
    } catch (err) {
      this.onboardError.set(errorText(err, 'Failed to start bank connection.'));
    }
    this.onboarding.set(false);
  }

  // ---- requests ----

  loadRequests(): void {
    this.tagged(this.bounties.list(), 'bounties');
  }

  postRequest(): void {
    const r = this.request;
    const budget = Number(r.budget());
    if (!r.title().trim() || !r.description().trim() || !(budget > 0)) {
      return this.failure.show('Title, description, and budget are required.', BANNER_MS);
    }
    const description = composeDescription(r.description(), { skills: r.skills(), level: r.level(), timeline: r.timeline() });
    this.posting.set(true);
    this.tagged(this.bounties.fund(r.title(), description, Math.round(budget * 100)), 'bounty_fund');
  }

  openBounty(b: Bounty): void {
    this.openRequest.set(b);
    this.actionRunning.set(false);
    this.disputeReason.set('');
  }

  closeBounty(): void {
    this.openRequest.set(null);
    this.devProfileOpen.set(false);
  }

  viewerId(): string {
    const id = this.account.account()?.user_id;
    return typeof id === 'string' ? id : '';
  }

  actionsFor(b: Bounty): BountyAction[] {
    const me = this.viewerId();
    return bountyActions(b.status, !!me && me === b.poster_id, !!me && me === b.developer_id);
  }

  runAction(b: Bounty, action: BountyAction): void {
    if (this.actionRunning()) return;
    if (action === 'bounty_cancel') return this.ask('Cancel this bounty and request a refund?', 'Cancel & Refund', () => this.sendAction(b, action));
    this.sendAction(b, action);
  }

  private sendAction(b: Bounty, action: BountyAction): void {
    this.actionRunning.set(true);
    const reason = action === 'bounty_dispute' ? this.disputeReason().trim() : undefined;
    this.tagged(this.bounties.act(action, b.bounty_id, reason), action);
  }

  openDeveloper(userId: string | undefined): void {
    if (!userId) return;
    this.devProfile.set(null);
    this.devProfileOpen.set(true);
    this.devProfileLoading.set(true);
    this.tagged(this.bounties.developerProfile(userId), 'dev_profile');
  }

  devListings(): Listing[] {
    const v = this.devProfile()?.['published_skills'];
    return Array.isArray(v) ? (v as Rec[]).map(toListing) : [];
  }

  openDevListing(l: Listing): void {
    this.devProfileOpen.set(false);
    this.openRequest.set(null);
    this.section.set('browse');
    this.browseTab.set('browse');
    void this.openDetail(l);
  }

  /** Addresses that listings and profiles carry open in the system browser, web addresses only. */
  openLink(url: string | undefined): void {
    if (!url || !/^https?:\/\//i.test(url)) return;
    this.market.openExternal(url).catch(() => undefined);
  }

  num(v: unknown, digits = 1): string {
    return typeof v === 'number' ? v.toFixed(digits) : (0).toFixed(digits);
  }

  str(v: unknown): string {
    return typeof v === 'string' ? v : '';
  }

  arr(v: unknown): unknown[] {
    return Array.isArray(v) ? v : [];
  }
}
